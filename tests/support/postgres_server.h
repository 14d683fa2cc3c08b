/*
 * Finds an installed PostgreSQL, makes a cluster in a temporary folder and runs it through the
 * server's own command-line tools. make() comes first: it settles the tool folder, the user and
 * the port that the later calls rely on, and ends by starting the server. A test may then call
 * stop() and start() in turn, on the same data and port. Failures come back as text, with the
 * tool's output where a tool failed.
 */
#pragma once

// A throwaway PostgreSQL server for a test: its own cluster in a temporary folder, on 127.0.0.1 and
// a free port, trust authentication (nothing else can reach it). As root (CI), the server runs as
// the "postgres" user, since PostgreSQL refuses to run as root. One per test binary: it takes
// seconds to make.

#include <QDir>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace orvi::test {

class PostgresServer {
public:
    // Makes the cluster; empty when it worked, or why not.
    QString make() {
        // Sorted by name, and a later match overwrites an earlier one: with 14 and 16 both
        // installed, 16 is used.
        const QStringList found = QDir(QStringLiteral("/usr/lib/postgresql")).entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name);
        for (const QString& version : found) {
            const QString bin = QStringLiteral("/usr/lib/postgresql/%1/bin").arg(version);
            if (QFile::exists(bin + QStringLiteral("/initdb"))) {
                _bin = bin;
            }
        }
        if (_bin.isEmpty()) {
            return QStringLiteral("PostgreSQL is not installed (bash scripts/setup.sh installs it)");
        }
        if (!_dir.isValid()) {
            return QStringLiteral("no temporary folder");
        }
        if (::geteuid() == 0) {
            const passwd* user = ::getpwnam("postgres");
            if (user == nullptr) {
                return QStringLiteral("no postgres user to run the server as");
            }
            // The temporary folder belongs to root and is closed to others; initdb, run as
            // "postgres", has to write in it.
            if (::chown(QFile::encodeName(_dir.path()).constData(), user->pw_uid, user->pw_gid) != 0) {
                return QStringLiteral("cannot give the server its folder");
            }
            _as_postgres = true;
        }
        _port = free_port();
        QString out;
        if (!run(QStringLiteral("initdb"), {QStringLiteral("-D"), data(), QStringLiteral("-A"), QStringLiteral("trust"),
                                            QStringLiteral("-U"), QStringLiteral("postgres"), QStringLiteral("--no-sync")},
                 out)) {
            return QStringLiteral("initdb failed: ") + out;
        }
        return start();
    }

    QString start() {
        QString out;
        // The socket goes in the temporary folder too, as the default place may not be writable.
        // Without fsync a crash could lose data, which does not matter for a throwaway cluster.
        const QString options = QStringLiteral("-h 127.0.0.1 -p %1 -k %2 -c fsync=off").arg(_port).arg(_dir.path());
        // With -w, pg_ctl returns once the server accepts connections, so a test can connect
        // straight after.
        if (!run(QStringLiteral("pg_ctl"), {QStringLiteral("-D"), data(), QStringLiteral("-o"), options, QStringLiteral("-w"),
                                            QStringLiteral("-l"), _dir.filePath(QStringLiteral("server.log")), QStringLiteral("start")},
                 out)) {
            return QStringLiteral("the server did not start: ") + out;
        }
        return {};
    }

    QString stop() {
        QString out;
        if (!run(QStringLiteral("pg_ctl"), {QStringLiteral("-D"), data(), QStringLiteral("-m"), QStringLiteral("fast"),
                                            QStringLiteral("-w"), QStringLiteral("stop")},
                 out)) {
            return QStringLiteral("the server did not stop: ") + out;
        }
        return {};
    }

    ~PostgresServer() {
        // The server keeps postmaster.pid while it runs, so nothing is stopped twice after a
        // test's own stop(). This body runs before `_dir` is destroyed, so the server is asked to
        // stop while its folder still exists.
        if (!_bin.isEmpty() && QFile::exists(data() + QStringLiteral("/postmaster.pid"))) {
            stop();
        }
    }

    int port() const { return _port; }
    // No password: the cluster trusts its local connections. The port is 0 until make() has chosen
    // one.
    QString url() const { return QStringLiteral("postgresql://postgres@127.0.0.1:%1/postgres").arg(_port); }

private:
    QString data() const { return _dir.filePath(QStringLiteral("data")); }

    bool run(const QString& tool, const QStringList& args, QString& out) {
        QProcess process;
        process.setProcessChannelMode(QProcess::MergedChannels);
        // The "postgres" user may have no access to the folder the test was started from.
        process.setWorkingDirectory(_dir.path());
        if (_as_postgres) {
            process.start(QStringLiteral("runuser"), QStringList{QStringLiteral("-u"), QStringLiteral("postgres"), QStringLiteral("--"),
                                                                 _bin + u'/' + tool} + args);
        } else {
            process.start(_bin + u'/' + tool, args);
        }
        // False after 60 s, and also when the tool could not be started; the exit code alone would
        // not show either.
        const bool ended = process.waitForFinished(60000);
        out = QString::fromLocal8Bit(process.readAll());
        return ended && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
    }

    static int free_port() {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof(address);
        int port = 0;
        // Binding to port 0 lets the kernel pick an unused port, and getsockname() reads back
        // which one. The result stays 0 if either call fails.
        if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0) {
            port = ntohs(address.sin_port);
        }
        ::close(fd);
        return port;
    }

    QTemporaryDir _dir;
    QString _bin;
    bool _as_postgres = false;
    int _port = 0;
};

} // namespace orvi::test
