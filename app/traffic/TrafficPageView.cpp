#include "app/traffic/TrafficPageView.h"
