// autotest-server: the remote test-management server. Stations (hosts in mode
// "remote") and the web console post JSON requests to /api; test cases,
// plans and job records live in a SQLite file or a PostgreSQL database.

#include "apps/common/SignalQuit.h"
#include "platform/Debugger.h"
#include "server/ApiServer.h"
#include "storage/LocalModel.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QUrl>

#include <cstdio>

namespace {

// A database URL as it may be logged: without its password.
QString shown(const QString& database)
{
    if (!database.contains(QLatin1String("://")))
        return database;
    return QUrl(database).toDisplayString(QUrl::RemovePassword);
}

} // namespace

int main(int argc, char* argv[])
{
    // Every time read from the database is converted to local time; with TZ
    // unset, glibc looks at /etc/localtime again on each conversion, a
    // measurable share of a "fetch_tc". Named explicitly, the file is read once.
    if (qEnvironmentVariableIsEmpty("TZ"))
        qputenv("TZ", ":/etc/localtime");
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("autotest-server"));
    QCoreApplication::setApplicationVersion(QStringLiteral("0.1"));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Serves the test-management API that hosts in mode \"remote\" use: POST /api with one JSON request,\n"
        "one JSON object back. Several hosts (stations) may share it, and several servers may share one\n"
        "PostgreSQL database. Log lines go to stderr; KIV_LOG_LEVEL=3 logs every request."));
    parser.addHelpOption();
    parser.addVersionOption();
    const QCommandLineOption addressOption({QStringLiteral("a"), QStringLiteral("address")},
        QStringLiteral("Address to listen on (default 127.0.0.1)."), QStringLiteral("address"), QStringLiteral("127.0.0.1"));
    const QCommandLineOption portOption({QStringLiteral("p"), QStringLiteral("port")},
        QStringLiteral("Port to listen on; 0 picks a free one and logs it (default 8080, where hosts look by default)."),
        QStringLiteral("port"), QStringLiteral("8080"));
    const QCommandLineOption databaseOption(QStringLiteral("database"),
        QStringLiteral("A SQLite file, or postgresql://user[:password]@host[:port]/database (?host=/dir for a Unix\n"
                       "socket directory). Default: Data/server.db3 beside this program."),
        QStringLiteral("path|url"));
    const QCommandLineOption threadsOption(QStringLiteral("threads"),
        QStringLiteral("Connections served at once, one thread each (default 64). An idle keep-alive\n"
                       "connection holds its thread for up to 5 s."),
        QStringLiteral("count"), QStringLiteral("64"));
    const QCommandLineOption workOption(QStringLiteral("database-work"),
        QStringLiteral("Threads that answer requests, one database connection each (default two per core,\n"
                       "here %1); requests wait for them in the order they came. More makes every answer\n"
                       "slower, not more of them. With PostgreSQL, these of all servers together must stay\n"
                       "below its max_connections.").arg(ServerConfig().databaseWork),
        QStringLiteral("count"), QString::number(ServerConfig().databaseWork));
    const QCommandLineOption originOption(QStringLiteral("allow-origin"),
        QStringLiteral("Browser origin allowed to call /api (repeatable; replaces the defaults http://127.0.0.1:8080 "
                       "and http://localhost:8080, plus this server's own port on both names). Requests without "
                       "an Origin header (programs) are always let in; \"null\" only when given here."),
        QStringLiteral("origin"));
    const QCommandLineOption tokenOption(QStringLiteral("token"),
        QStringLiteral("File holding a secret that every /api request must carry, as \"Authorization: Bearer <token>\" "
                       "or as ?token=<token> in the URL. Required with an --address other than loopback."),
        QStringLiteral("file"));
    const QCommandLineOption maxBodyOption(QStringLiteral("max-body-mib"),
        QStringLiteral("Largest request body; a larger one gets HTTP 413 (default 16)."), QStringLiteral("MiB"),
        QStringLiteral("16"));
    const QCommandLineOption consoleOption(QStringLiteral("console"),
        QStringLiteral("Folder whose files are served at / (GET only). Default: console/ beside this program, or\n"
                       "the source tree's console/."),
        QStringLiteral("dir"));
    parser.addOption(addressOption);
    parser.addOption(portOption);
    parser.addOption(databaseOption);
    parser.addOption(threadsOption);
    parser.addOption(workOption);
    parser.addOption(originOption);
    parser.addOption(tokenOption);
    parser.addOption(maxBodyOption);
    parser.addOption(consoleOption);
    parser.process(app);

    ServerConfig config;
    QHostAddress address;
    if (!address.setAddress(parser.value(addressOption))) {
        std::fprintf(stderr, "autotest-server: not an IP address: %s\n", qPrintable(parser.value(addressOption)));
        return 2;
    }
    config.address = address.toString();
    bool ok = false;
    const uint port = parser.value(portOption).toUInt(&ok);
    if (!ok || port > 65535) {
        std::fprintf(stderr, "autotest-server: not a port number: %s\n", qPrintable(parser.value(portOption)));
        return 2;
    }
    config.port = int(port);
    config.threads = parser.value(threadsOption).toInt(&ok);
    if (!ok || config.threads < 1 || config.threads > 4096) {
        std::fprintf(stderr, "autotest-server: --threads takes a number from 1 to 4096, not %s\n",
                     qPrintable(parser.value(threadsOption)));
        return 2;
    }
    config.databaseWork = parser.value(workOption).toInt(&ok);
    if (!ok || config.databaseWork < 1 || config.databaseWork > 4096) {
        std::fprintf(stderr, "autotest-server: --database-work takes a number from 1 to 4096, not %s\n",
                     qPrintable(parser.value(workOption)));
        return 2;
    }
    const qint64 maxBodyMiB = parser.value(maxBodyOption).toLongLong(&ok);
    if (!ok || maxBodyMiB < 1 || maxBodyMiB > 4096) {
        std::fprintf(stderr, "autotest-server: --max-body-mib takes a number from 1 to 4096, not %s\n",
                     qPrintable(parser.value(maxBodyOption)));
        return 2;
    }
    config.maxBodyBytes = maxBodyMiB << 20;
    config.origins = parser.values(originOption);

    if (parser.isSet(tokenOption)) {
        QFile file(parser.value(tokenOption));
        if (!file.open(QIODevice::ReadOnly)) {
            std::fprintf(stderr, "autotest-server: can't read the token file %s: %s\n", qPrintable(file.fileName()),
                         qPrintable(file.errorString()));
            return 2;
        }
        config.token = file.read(4096).trimmed();
        if (config.token.isEmpty()) {
            std::fprintf(stderr, "autotest-server: the token file %s is empty\n", qPrintable(file.fileName()));
            return 2;
        }
    }
    // Anyone who can reach the port could change every station's records;
    // beyond this machine only clients that know the secret may.
    if (!address.isLoopback() && config.token.isEmpty()) {
        std::fprintf(stderr, "autotest-server: refusing to listen on %s without --token FILE: any machine that can "
                             "reach it could change the test records; only loopback addresses work without one\n",
                     qPrintable(config.address));
        return 2;
    }

    const QString appDir = QCoreApplication::applicationDirPath();
    config.database = parser.value(databaseOption);
    if (config.database.isEmpty()) {
        if (!QDir().mkpath(appDir + QStringLiteral("/Data")))
            KIV_LOG("Server", "main", 0) << "Can't create " << appDir << "/Data";
        config.database = appDir + QStringLiteral("/Data/server.db3");
    }
    if (parser.isSet(consoleOption))
        config.consoleDir = parser.value(consoleOption);
    else if (QFileInfo(appDir + QStringLiteral("/console")).isDir())
        config.consoleDir = appDir + QStringLiteral("/console");
    else if (QFileInfo(QStringLiteral(KIV_CONSOLE_DIR)).isDir())
        config.consoleDir = QStringLiteral(KIV_CONSOLE_DIR);

    // The schema is created (or checked) once before any request, so that a
    // database that cannot be used shows at start-up.
    {
        LocalModel model;
        if (!model.Open(config.database, QStringLiteral("AutoTestServer-setup"))) {
            // LastErrorText gives a reason once.
            QString error = model.LastErrorText();
            if (error.isEmpty())
                error = model.ConnectionErrorText();
            KIV_LOG("Server", "main", 0) << "Can't open the database " << shown(config.database) << ": " << error;
            return 1;
        }
    }

    SignalQuit signalQuit;
    QObject::connect(&signalQuit, &SignalQuit::Received, &app, [](int signal) {
        KIV_LOG("Server", "main", 2) << "Signal " << signal << " received, shutting down";
    });

    ApiServer server(config);
    QString error;
    if (!server.Start(error)) {
        KIV_LOG("Server", "main", 0) << error;
        return 1;
    }
    KIV_LOG("Server", "main", 2) << "Database " << shown(config.database) << ", " << config.threads << " threads, "
                                 << config.databaseWork << " database connections";
    KIV_LOG("Server", "main", 2) << "Console "
                                 << (config.consoleDir.isEmpty() ? QStringLiteral("none") : config.consoleDir);
    KIV_LOG("Server", "main", 2) << "Browser origins allowed: " << server.Gate().AllowedOrigins().join(QStringLiteral(", "))
                                 << (config.token.isEmpty() ? "; no token required" : "; requests must carry the token");
    KIV_LOG("Server", "main", 2) << "Listening on http://" << config.address << ":" << server.Port() << "/api";

    const int status = app.exec();
    server.Stop();
    KIV_LOG("Server", "main", 2) << "Stopped";
    return status;
}
