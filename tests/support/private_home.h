#pragma once

#include <QByteArray>
#include <QDir>
#include <QProcessEnvironment>
#include <QString>
#include <QTemporaryDir>

// A home of the test's own, so that no test reads or writes the user's settings, update record,
// day logs or caches. The suite starts every test with HOME in a folder that must stay empty
// (tests/CMakeLists.txt, home_guard): a test that runs a program, or opens the record, the logs or
// the settings in its own process, takes one of these.
//
//   with_home(env, folder)  the environment `env` with HOME and the XDG base folders in `folder`:
//                           for a program a test runs with a folder of the case's own (its day
//                           logs and record then under `folder`/data, where the test reads them)
//   PrivateHome             this process's HOME and XDG base folders in a temporary folder, for
//                           the whole test process and every program it starts without a folder of
//                           its own; removed with it. Make it before anything asks Qt for a path or
//                           opens QSettings (Qt keeps the settings' folder from its first use): a
//                           member of the test class does, as QTEST_MAIN makes the object before
//                           it runs a test.
namespace orvi::test {

// `data_home` is XDG_DATA_HOME (where the program's data folder, its day logs and record go);
// empty: `folder`/data.
inline QProcessEnvironment with_home(QProcessEnvironment env, const QString& folder, const QString& data_home = {}) {
    const QDir home(folder);
    env.insert(QStringLiteral("HOME"), folder);
    env.insert(QStringLiteral("XDG_DATA_HOME"), data_home.isEmpty() ? home.filePath(QStringLiteral("data")) : data_home);
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), home.filePath(QStringLiteral("config")));
    env.insert(QStringLiteral("XDG_CACHE_HOME"), home.filePath(QStringLiteral("cache")));
    env.insert(QStringLiteral("XDG_STATE_HOME"), home.filePath(QStringLiteral("state")));
    return env;
}

class PrivateHome {
public:
    PrivateHome() {
        const QProcessEnvironment env = with_home({}, _dir.path());
        for (const QString& name : env.keys()) {
            qputenv(name.toLocal8Bit().constData(), env.value(name).toLocal8Bit());
        }
    }
    PrivateHome(const PrivateHome&) = delete;
    PrivateHome& operator=(const PrivateHome&) = delete;

    bool is_valid() const { return _dir.isValid(); }
    QString path() const { return _dir.path(); }
    // XDG_DATA_HOME: the programs' data folders (day logs, the record) are under it.
    QString data() const { return _dir.filePath(QStringLiteral("data")); }

private:
    QTemporaryDir _dir{QDir::tempPath() + QStringLiteral("/orvi-home-XXXXXX")};
};

} // namespace orvi::test
