// autotest-server: the remote test-management server. Stations (hosts in mode
// "remote") and the web console post JSON requests to /api; test cases,
// plans and job records live in a SQLite file or a PostgreSQL database.

#include "apps/common/ProgramOptions.h"
#include "apps/common/SignalQuit.h"
#include "platform/Debugger.h"
#include "server/ApiServer.h"
#include "storage/LocalModel.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QHostAddress>
#include <QTimer>
#include <QUrl>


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
    ProgramOptions options(QStringLiteral("autotest-server"), QStringLiteral(
        "Serves the test-management API that hosts in mode \"remote\" use: POST /api with one JSON request,\n"
        "one JSON object back. Several hosts (stations) may share it, and several servers may share one\n"
        "PostgreSQL database. Log lines go to stderr; KIV_LOG_LEVEL=3 logs every request."));
    const QCommandLineOption addressOption = ProgramOptions::AddressOption();
    const QCommandLineOption portOption = ProgramOptions::PortOption(
        8080, QStringLiteral(" and logs it (default 8080, where hosts look by default)"));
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
    const QCommandLineOption originOption = ProgramOptions::OriginOption(
        QStringLiteral("call /api"),
        QStringLiteral("http://127.0.0.1:8080 and http://localhost:8080, plus this server's own port on both names"));
    const QCommandLineOption tokenOption = ProgramOptions::TokenOption(QStringLiteral("every /api request must carry"));
    const QCommandLineOption maxBodyOption(QStringLiteral("max-body-mib"),
        QStringLiteral("Largest request body; a larger one gets HTTP 413 (default 16)."), QStringLiteral("MiB"),
        QStringLiteral("16"));
    const QCommandLineOption consoleOption(QStringLiteral("console"),
        QStringLiteral("Folder whose files are served at / (GET only). Default: console/ beside this program, or\n"
                       "the source tree's console/."),
        QStringLiteral("dir"));
    const QCommandLineOption leaseOption(QStringLiteral("job-lease-s"),
        QStringLiteral("A running job whose station has sent nothing for this long is finished as \"Station lost\"\n"
                       "(default 600). Stations report at least every third of it while a job runs."),
        QStringLiteral("seconds"), QStringLiteral("600"));
    options.Add({addressOption, portOption, databaseOption, threadsOption, workOption, originOption, tokenOption,
                 maxBodyOption, consoleOption, leaseOption});
    options.Process(app);
    const QCommandLineParser& parser = options.Parser();

    ServerConfig config;
    QHostAddress address;
    quint16 port = 0;
    qint64 threads = 0, databaseWork = 0, maxBodyMiB = 0, leaseSeconds = 0;
    if (!options.ReadAddress(addressOption, address) || !options.ReadPort(portOption, port)
        || !options.ReadNumber(threadsOption, 1, 4096, threads) || !options.ReadNumber(workOption, 1, 4096, databaseWork)
        || !options.ReadNumber(maxBodyOption, 1, 4096, maxBodyMiB) || !options.ReadNumber(leaseOption, 1, 7 * 24 * 3600, leaseSeconds)
        || !options.ReadToken(tokenOption, config.token)
        || !options.TokenGuards(address, config.token, QStringLiteral("change the test records")))
        return 2;
    config.address = address.toString();
    config.port = port;
    config.threads = int(threads);
    config.databaseWork = int(databaseWork);
    config.maxBodyBytes = maxBodyMiB << 20;
    config.jobLeaseMs = int(leaseSeconds * 1000);
    config.origins = parser.values(originOption);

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

    // Jobs of stations that went silent are looked for a few times per lease,
    // from one lease after the start: stations that could not reach a server
    // that was down get a whole lease to be heard again.
    QTimer leaseCheck;
    leaseCheck.setInterval(qBound(250, config.jobLeaseMs / 4, 30000));
    QObject::connect(&leaseCheck, &QTimer::timeout, &app, [&server] { server.ExpireJobs(); });
    QTimer::singleShot(config.jobLeaseMs, &leaseCheck, qOverload<>(&QTimer::start));

    const int status = app.exec();
    server.Stop();
    KIV_LOG("Server", "main", 2) << "Stopped";
    return status;
}
