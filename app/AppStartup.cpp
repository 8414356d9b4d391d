#include "app/AppStartup.h"

#include "dispatch/IcsThreadTimer.h"
#include "dispatch/IcsWndControl.h"

namespace lp {

void StartNetworkUnits() {
    IcsThreadTimerUnitInit();
    IcsWndControlUnitInit();
    // The socket-interface and socket units join here, in that order, when they exist.
}

void StopNetworkUnits() {
    IcsWndControlUnitFinalize();
    IcsThreadTimerUnitFinalize();
}

} // namespace lp
