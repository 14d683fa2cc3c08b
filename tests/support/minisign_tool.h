#pragma once

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <optional>

// Keys and signatures made by the real minisign tool, as a release engineer makes them, in a
// test's own folder: minisign runs with that folder as its HOME and XDG folders, so it never reads
// or writes the user's ~/.minisign.

struct MinisignKey {
    QString public_file; // NAME.pub
    QString secret_file; // NAME.key, with no password
    QString id;          // the key id minisign printed in the public key's comment, in 16 digits
};

// Runs minisign with `arguments` in `home`; the output on failure, nothing on success.
inline std::optional<QString> run_minisign(const QString& home, const QStringList& arguments) {
    QProcess process;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("HOME"), home);
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), home + QStringLiteral("/config"));
    env.insert(QStringLiteral("XDG_DATA_HOME"), home + QStringLiteral("/data"));
    env.insert(QStringLiteral("MINISIGN_CONFIG_DIR"), home + QStringLiteral("/minisign"));
    process.setProcessEnvironment(env);
    process.setWorkingDirectory(home);
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(QStringLiteral("minisign"), arguments);
    process.closeWriteChannel();
    if (!process.waitForStarted(10000)) {
        return QStringLiteral("minisign did not start (is it installed?): %1").arg(process.errorString());
    }
    if (!process.waitForFinished(30000) || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        return QStringLiteral("minisign %1 failed: %2").arg(arguments.join(u' '), QString::fromUtf8(process.readAll()));
    }
    return std::nullopt;
}

// A new key pair NAME.pub and NAME.key in `folder` (`minisign -G -W`), or nothing after a warning.
inline std::optional<MinisignKey> make_minisign_key(const QString& home, const QString& folder, const QString& name) {
    QDir().mkpath(folder);
    MinisignKey key{QDir(folder).filePath(name + QStringLiteral(".pub")), QDir(folder).filePath(name + QStringLiteral(".key")), {}};
    if (const auto failed = run_minisign(home, {QStringLiteral("-G"), QStringLiteral("-W"), QStringLiteral("-f"),
                                                QStringLiteral("-p"), key.public_file, QStringLiteral("-s"), key.secret_file})) {
        qWarning("%s", qPrintable(*failed));
        return std::nullopt;
    }
    QFile pub(key.public_file);
    if (!pub.open(QIODevice::ReadOnly)) {
        return std::nullopt;
    }
    const QString comment = QString::fromUtf8(pub.readLine()).trimmed();
    // "untrusted comment: minisign public key 529A3070D5B862AB"; minisign before 0.12 drops the
    // id's leading zeros, which later versions (and the program) show.
    key.id = comment.section(u' ', -1).rightJustified(16, u'0');
    return key;
}

// Signs `file` with `key` into FILE.minisig (`minisign -S`), with any further `options` (-l for the
// legacy form, -t for a trusted comment); false after a warning.
inline bool minisign_file(const QString& home, const QString& file, const MinisignKey& key, const QStringList& options = {}) {
    const QStringList arguments =
        QStringList{QStringLiteral("-S"), QStringLiteral("-s"), key.secret_file, QStringLiteral("-m"), file} + options;
    if (const auto failed = run_minisign(home, arguments)) {
        qWarning("%s", qPrintable(*failed));
        return false;
    }
    return true;
}
