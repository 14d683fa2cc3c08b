// The usage of each program is written once, in its --help text; its manual page and the docs
// that name its options are checked against it here: the synopsis, the options and their
// values, the commands, the exit statuses and the environment variables.
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QSet>
#include <QTest>

namespace {

QString read_text(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        qFatal("cannot read %s", qPrintable(path));
    }
    return QString::fromUtf8(file.readAll());
}

QString simplified(const QString& text) { return text.simplified(); }

// What a program prints for --help, with no display.
QString help_of(const QString& program) {
    QProcess process;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove(QStringLiteral("DISPLAY"));
    env.remove(QStringLiteral("WAYLAND_DISPLAY"));
    env.remove(QStringLiteral("QT_QPA_PLATFORM"));
    process.setProcessEnvironment(env);
    process.start(program, {QStringLiteral("--help")});
    if (!process.waitForFinished(20000) || process.exitCode() != 0) {
        qFatal("%s --help failed", qPrintable(program));
    }
    return QString::fromUtf8(process.readAllStandardOutput());
}

// ---- the --help text ----

// The synopsis: the "Usage:" line and the program's lines below it, continuation lines joined.
QStringList help_synopsis(const QString& help, const QString& program) {
    QStringList entries;
    for (const QString& line : help.split(u'\n')) {
        if (line.startsWith(QStringLiteral("Usage: "))) {
            entries << simplified(line.mid(7));
        } else if (entries.isEmpty()) {
            continue;
        } else if (simplified(line).startsWith(program + u' ')) {
            entries << simplified(line);
        } else if (line.startsWith(u' ') && !simplified(line).isEmpty()) {
            entries.last() += u' ' + simplified(line);
        } else {
            break;
        }
    }
    return entries;
}

// An option's tag without punctuation: "-h --help", "--time SECONDS".
QString option_key(QString tag) {
    tag.remove(u',').remove(u'<').remove(u'>');
    return simplified(tag);
}

// The options of the "Options:" section, each as option_key gives it.
QSet<QString> help_options(const QString& help) {
    static const QRegularExpression item(QStringLiteral("^  (-\\S.*?)(?:\\s{2,}|$)"));
    QSet<QString> options;
    bool in_options = false;
    for (const QString& line : help.split(u'\n')) {
        if (line == QLatin1String("Options:")) {
            in_options = true;
        } else if (in_options && !line.startsWith(u' ')) {
            break;
        } else if (const auto match = item.match(line); in_options && match.hasMatch()) {
            options << option_key(match.captured(1));
        }
    }
    return options;
}

// The commands the "command" argument names: "scan, update or help".
QSet<QString> help_commands(const QString& help) {
    static const QRegularExpression command(QStringLiteral("^  command\\s+(.*)$"), QRegularExpression::MultilineOption);
    static const QRegularExpression separator(QStringLiteral(",\\s*|\\s+or\\s+"));
    const auto match = command.match(help);
    if (!match.hasMatch()) {
        return {};
    }
    const QStringList names = match.captured(1).split(separator, Qt::SkipEmptyParts);
    return {names.begin(), names.end()};
}

// The statuses of the "Exit status:" paragraph: "0 every update succeeded; 1 …".
QSet<QString> help_statuses(const QString& help) {
    const qsizetype start = help.indexOf(QStringLiteral("Exit status:"));
    if (start < 0) {
        return {};
    }
    const QString paragraph = help.mid(start, help.indexOf(QStringLiteral("\nEnvironment"), start) - start);
    static const QRegularExpression code(QStringLiteral("(?:: |; )(\\d+) "));
    QSet<QString> codes;
    for (auto it = code.globalMatch(simplified(paragraph)); it.hasNext();) {
        codes << it.next().captured(1);
    }
    return codes;
}

QSet<QString> variables(const QString& text) {
    static const QRegularExpression name(QStringLiteral("\\bORVI_[A-Z_]+"));
    QSet<QString> names;
    for (auto it = name.globalMatch(text); it.hasNext();) {
        names << it.next().captured(0);
    }
    return names;
}

// Every "--name" in `text`.
QSet<QString> long_options(const QString& text) {
    static const QRegularExpression option(QStringLiteral("(?<![\\w-])--[a-z][a-z-]*[a-z]"));
    QSet<QString> names;
    for (auto it = option.globalMatch(text); it.hasNext();) {
        names << it.next().captured(0);
    }
    return names;
}

QSet<QString> long_names(const QSet<QString>& options) {
    QSet<QString> names;
    for (const QString& option : options) {
        names += long_options(option);
    }
    return names;
}

// ---- the manual page (roff, man macros) ----

// Splits a macro's arguments as roff does: blanks separate, double quotes group.
QStringList roff_arguments(const QString& text) {
    QStringList args;
    QString current;
    bool quoted = false;
    bool any = false;
    for (const QChar c : text) {
        if (c == u'"') {
            quoted = !quoted;
            any = true;
        } else if (c == u' ' && !quoted) {
            if (any) {
                args << current;
            }
            current.clear();
            any = false;
        } else {
            current += c;
            any = true;
        }
    }
    if (any) {
        args << current;
    }
    return args;
}

QString roff_text(QString text) {
    static const QRegularExpression font(QStringLiteral("\\\\f[BIRP]"));
    text.remove(font);
    text.replace(QStringLiteral("\\-"), QStringLiteral("-"))
        .replace(QStringLiteral("\\~"), QStringLiteral(" "))
        .replace(QStringLiteral("\\e"), QStringLiteral("\\"));
    return text;
}

// One line of the page as it reads: a font macro's arguments set one after another (alternating
// fonts join without a blank; .B and .I join with one), or the text itself.
QString roff_line(const QString& line) {
    static const QRegularExpression macro(QStringLiteral("^\\.(B|I|BR|RB|BI|IB|IR|RI)(?:\\s+(.*))?$"));
    const auto match = macro.match(line);
    if (!match.hasMatch()) {
        return roff_text(line);
    }
    const QStringList args = roff_arguments(match.captured(2));
    const bool single = match.captured(1).size() == 1;
    return roff_text(args.join(single ? QStringLiteral(" ") : QString()));
}

// The lines of section `name` (".SH name" up to the next ".SH").
QStringList man_section(const QString& page, const QString& name) {
    QStringList lines;
    bool inside = false;
    for (const QString& line : page.split(u'\n')) {
        if (line.startsWith(QStringLiteral(".SH "))) {
            inside = simplified(line.mid(4).remove(u'"')) == name;
        } else if (inside) {
            lines << line;
        }
    }
    return lines;
}

// The synopsis entries: the lines between .br breaks, each read as one line.
QStringList man_synopsis(const QString& page) {
    QStringList entries{QString()};
    for (const QString& line : man_section(page, QStringLiteral("SYNOPSIS"))) {
        if (line == QLatin1String(".br")) {
            entries << QString();
        } else {
            entries.last() += u' ' + roff_line(line);
        }
    }
    for (QString& entry : entries) {
        entry = simplified(entry);
    }
    entries.removeAll(QString());
    return entries;
}

// The tag of each .TP item of a section, as it reads.
QStringList man_tags(const QString& page, const QString& section) {
    const QStringList lines = man_section(page, section);
    QStringList tags;
    for (qsizetype i = 0; i + 1 < lines.size(); ++i) {
        if (lines[i] == QLatin1String(".TP")) {
            tags << simplified(roff_line(lines[i + 1]));
        }
    }
    return tags;
}

QSet<QString> man_options(const QString& page) {
    QSet<QString> options;
    for (const QString& tag : man_tags(page, QStringLiteral("OPTIONS"))) {
        if (tag.startsWith(u'-')) {
            options << option_key(tag);
        }
    }
    return options;
}

QSet<QString> man_commands(const QString& page) {
    QSet<QString> commands;
    for (const QString& tag : man_tags(page, QStringLiteral("COMMANDS"))) {
        commands << tag.section(u' ', 0, 0);
    }
    return commands;
}

QSet<QString> man_statuses(const QString& page) {
    const QStringList tags = man_tags(page, QStringLiteral("EXIT STATUS"));
    return {tags.begin(), tags.end()};
}

QSet<QString> man_variables(const QString& page) {
    QSet<QString> names;
    for (const QString& tag : man_tags(page, QStringLiteral("ENVIRONMENT"))) {
        names += variables(tag);
    }
    return names;
}

// The part of a Markdown text under the heading `heading`, up to the next heading of its level.
QString markdown_section(const QString& text, const QString& heading) {
    const qsizetype start = text.indexOf(QStringLiteral("\n") + heading + u'\n');
    if (start < 0) {
        return {};
    }
    const qsizetype end = text.indexOf(QStringLiteral("\n## "), start + 1);
    return text.mid(start, end < 0 ? -1 : end - start);
}

const QString SOURCE = QStringLiteral(ORVI_SOURCE_DIR);

} // namespace

class TestUsage : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void manual_follows_help_data() {
        QTest::addColumn<QString>("program");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("page");
        QTest::newRow("command line") << QStringLiteral(ORVI_CLI_PROGRAM) << QStringLiteral("orvi-kaleo-update")
                                      << SOURCE + QStringLiteral("/resources/man/orvi-kaleo-update.1.in");
        QTest::newRow("window") << QStringLiteral(ORVI_WINDOW_PROGRAM) << QStringLiteral("orvi-kaleo-updater")
                                << SOURCE + QStringLiteral("/resources/man/orvi-kaleo-updater.1.in");
    }
    void manual_follows_help() {
        QFETCH(QString, program);
        QFETCH(QString, name);
        QFETCH(QString, page);
        const QString help = help_of(program);
        const QString man = read_text(page);

        const QStringList synopsis = help_synopsis(help, name);
        QVERIFY2(!synopsis.isEmpty(), qPrintable(help));
        QCOMPARE(man_synopsis(man), synopsis);

        const QSet<QString> options = help_options(help);
        QVERIFY(options.contains(QStringLiteral("-h --help")));
        QCOMPARE(man_options(man), options);
        // No option the program does not know, anywhere on the page (examples, cross-references).
        const QSet<QString> unknown = long_options(roff_text(man)) - long_names(options);
        QVERIFY2(unknown.isEmpty(), qPrintable(QStringList(unknown.begin(), unknown.end()).join(u' ')));

        QCOMPARE(man_commands(man), help_commands(help));
        QCOMPARE(man_statuses(man), help_statuses(help));
        QCOMPARE(man_variables(man), variables(help));
    }

    // The documents that name the command line's options name only options it has; they point
    // to --help and the manual page for the list.
    void documents_name_only_real_options_data() {
        QTest::addColumn<QString>("file");
        QTest::addColumn<QString>("section"); // a Markdown heading, or the whole file
        QTest::newRow("README, Command line") << QStringLiteral("README.md") << QStringLiteral("## Command line");
        QTest::newRow("architecture") << QStringLiteral("docs/architecture.md") << QString();
    }
    void documents_name_only_real_options() {
        QFETCH(QString, file);
        QFETCH(QString, section);
        const QString text = read_text(SOURCE + u'/' + file);
        const QString part = section.isEmpty() ? text : markdown_section(text, section);
        QVERIFY(!part.isEmpty());
        const QSet<QString> known = long_names(help_options(help_of(QStringLiteral(ORVI_CLI_PROGRAM)))) +
                                    long_names(help_options(help_of(QStringLiteral(ORVI_WINDOW_PROGRAM))));
        const QSet<QString> named = long_options(part);
        QVERIFY(!named.isEmpty());
        const QSet<QString> unknown = named - known;
        QVERIFY2(unknown.isEmpty(), qPrintable(QStringList(unknown.begin(), unknown.end()).join(u' ')));
    }
};

QTEST_GUILESS_MAIN(TestUsage)
#include "test_usage.moc"
