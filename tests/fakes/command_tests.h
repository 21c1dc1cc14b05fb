#pragma once
// What the command tests share: the application rig, invoke, and the names
// they use (for test files only: the names land in the global namespace).

#include <filesystem>

#include "fakes/app_rig.h"
#include "types/events.h"
#include "types/json.h"

namespace fs = std::filesystem;
using tessaroune::app_state::AppState;
using tessaroune::fakes::AppRig;
using tessaroune::fakes::invoke;
using tessaroune::support::Json;
namespace events = tessaroune::types::events;
