// The scripted socket peer and the event recorder live with the rest of the tests' shared support.
#pragma once

#include "support/SocketPeer.h"
