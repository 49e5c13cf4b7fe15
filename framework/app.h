#pragma once
// The desktop web-view application: windows, the tray and the application with
// its builder. Include this to use any of them.
#include "framework/application.h"
#include "framework/tray.h"
#include "framework/window.h"
