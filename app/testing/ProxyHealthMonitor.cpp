#include "app/testing/ProxyHealthMonitor.h"
