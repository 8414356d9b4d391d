#include "app/RunnerSettings.h"

namespace lp {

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
