#include "app/AppStartup.h"

#include "dispatch/IcsWndControl.h"

namespace lp {

void StartNetworkUnits() {
    // The dispatch unit also registers the thread-timer message and its lock.
    IcsWndControlUnitInit();
}

void StopNetworkUnits() {
    IcsWndControlUnitFinalize();
}

} // namespace lp
