#pragma once
// Commands and their dispatcher: include this to declare commands
// (framework/command_spec.h) and to select them (framework/dispatcher.h).
#include "framework/command_spec.h"
#include "framework/dispatcher.h"
