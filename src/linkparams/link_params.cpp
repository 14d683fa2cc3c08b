/*
 * Turns text arguments into checked numbers and lays those out as the bytes of one management
 * command. Each parser returns nullopt unless the whole text fits its form, so a caller tests
 * every result before it builds an Entry with fast_entry or default_entry and hands it to
 * load_command. The functions share no state, and load_command encodes an entry as it stands,
 * without checking it again.
 */
#include "linkparams/link_params.h"

#include <charconv>
#include <cmath>

namespace orvi::linkparams {

namespace {

// Each digit shifts the earlier one up four bits: "a9" goes from 0x0a to 0xa0 | 9 = 0xa9. Two
// characters at most keep the value within a byte.
std::optional<std::uint8_t> hex_pair(std::string_view text) {
    unsigned value = 0;
    if (text.size() != 2)
        return std::nullopt;
    for (const char c : text) {
        value <<= 4;
        if (c >= '0' && c <= '9')
            value |= unsigned(c - '0');
        else if (c >= 'a' && c <= 'f')
            value |= unsigned(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F')
            value |= unsigned(c - 'A' + 10);
        else
            return std::nullopt;
    }
    return std::uint8_t(value);
}

// Milliseconds as units of 1.25 ms, when the text is a plain decimal number that is a whole number
// of them within the allowed range.
std::optional<std::uint16_t> interval_units(std::string_view text) {
    if (text.empty() || text.size() > 6)
        return std::nullopt;
    // Keeps out the sign, "inf" and "nan", which from_chars would accept.
    for (const char c : text) {
        if (!(c == '.' || (c >= '0' && c <= '9')))
            return std::nullopt;
    }
    double ms = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), ms, std::chars_format::fixed);
    // "7.5.1" parses as 7.5 and stops at the second dot, so the end must be checked too.
    if (error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    if (ms < LEAST_INTERVAL_MS || ms > MOST_INTERVAL_MS)
        return std::nullopt;
    const double units = ms / UNIT_MS;
    // 7.5 ms is 6 units; 8 ms is 6.4 and is refused.
    if (std::abs(units - std::round(units)) > 1e-9)
        return std::nullopt;
    return std::uint16_t(std::lround(units));
}

// Shifts and masks give low byte first whatever the host's byte order.
void put16(std::vector<std::uint8_t>& out, std::uint16_t value) {
    out.push_back(std::uint8_t(value & 0xff));
    out.push_back(std::uint8_t(value >> 8));
}

} // namespace

std::optional<std::array<std::uint8_t, 6>> parse_address(std::string_view text) {
    if (text.size() != 17)
        return std::nullopt;
    std::array<std::uint8_t, 6> address{};
    for (std::size_t i = 0; i < 6; ++i) {
        // Byte i starts at i * 3 with its colon just before: for i = 2, text[5], then digits 6 and
        // 7.
        if (i > 0 && text[i * 3 - 1] != ':')
            return std::nullopt;
        const auto byte = hex_pair(text.substr(i * 3, 2));
        if (!byte)
            return std::nullopt;
        address[i] = *byte;
    }
    return address;
}

std::optional<AddressType> parse_address_type(std::string_view text) {
    if (text == "public")
        return AddressType::le_public;
    if (text == "random")
        return AddressType::le_random;
    return std::nullopt;
}

std::optional<std::array<std::uint16_t, 2>> parse_interval(std::string_view text) {
    const std::size_t dash = text.find('-');
    // With no dash, substr(0, npos) is the whole text: "7.5" gives {6, 6}, "7.5-15" gives {6, 12}.
    // "7.5-" leaves an empty upper part, which is refused.
    const auto low = interval_units(text.substr(0, dash));
    const auto high = dash == std::string_view::npos ? low : interval_units(text.substr(dash + 1));
    if (!low || !high || *low > *high)
        return std::nullopt;
    return std::array<std::uint16_t, 2>{*low, *high};
}

std::optional<std::uint16_t> parse_index(std::string_view text) {
    if (text.empty() || text.size() > 5 || (text.size() > 1 && text[0] == '0'))
        return std::nullopt;
    unsigned value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || value >= 0xffff)
        return std::nullopt;
    return std::uint16_t(value);
}

std::vector<std::uint8_t> load_command(std::uint16_t index, const Entry& entry) {
    constexpr std::uint16_t ENTRY_SIZE = 15;
    std::vector<std::uint8_t> out;
    put16(out, LOAD_CONN_PARAM);
    put16(out, index);
    // Counts what follows the header: 2 for the entry count and 15 for the entry (6 + 1 + 4 * 2).
    put16(out, 2 + ENTRY_SIZE);
    put16(out, 1); // one entry
    for (auto it = entry.address.rbegin(); it != entry.address.rend(); ++it)
        out.push_back(*it);
    out.push_back(std::uint8_t(entry.type));
    put16(out, entry.min_interval);
    put16(out, entry.max_interval);
    put16(out, entry.latency);
    put16(out, entry.timeout);
    return out;
}

// The interval is not checked here: it must be in units, minimum first, as parse_interval returns
// it.
Entry fast_entry(const std::array<std::uint8_t, 6>& address, AddressType type, std::array<std::uint16_t, 2> interval) {
    return Entry{address, type, interval[0], interval[1], 0, FAST_TIMEOUT};
}

Entry default_entry(const std::array<std::uint8_t, 6>& address, AddressType type) {
    return Entry{address, type, DEFAULT_MIN_INTERVAL, DEFAULT_MAX_INTERVAL, 0, DEFAULT_TIMEOUT};
}

} // namespace orvi::linkparams
