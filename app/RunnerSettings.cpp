#include "app/RunnerSettings.h"

#include "app/IniFile.h"

namespace lp {

TConnectionSettings ReadConnectionSettings(const std::string& fileName) {
    // The reader holds no file open: it reads the file whole when it is made.
    const TIniFile ini(fileName);
    TConnectionSettings s;
    s.getUrl = ini.ReadString(ConnectionSection, "GetUrl", "");
    s.postUrl = ini.ReadString(ConnectionSection, "PostUrl", "");
    s.postLine = ini.ReadString(ConnectionSection, "PostLine", "");
    s.username = ini.ReadString(ConnectionSection, "Username", "");
    s.password = ini.ReadString(ConnectionSection, "Password", "");
    s.maxShownBodyBytes = ini.ReadString(ConnectionSection, "MaxShownBodyBytes", "");
    return s;
}

void ApplyRunnerSettings(THttpCli& client, TIcsLogger& logger, const std::string& logFileName) {
    client.SetTimeout(RunnerTimeout);
    client.SetIcsLogger(&logger);
    logger.SetLogOptions(RunnerLogOptions());
    logger.SetLogFileName(logFileName);
    // A download logs every TLS step: lines go to the file in batches.
    logger.SetWriteBatched(true);
    client.SetServerAuth(THttpAuthType::httpAuthBasic);
    client.SetContentTypePost(RunnerContentType);
}

} // namespace lp
