#pragma once
// Debug lines: each one is broadcast as "debug://log" with a DebugLogEvent
// {timestamp (now, RFC 3339 UTC), level, scope, message}. Never fails.
//
// Levels: "debug", "info", "warn", "error". Scopes: "shortcut", "permissions",
// "runtime", "dictation", "status", "transcription", "insertion", "history", "models".

#include <string_view>

#include "support/events.h"

namespace tessaroune::services {

void emit_debug_log(support::EventSink& sink, std::string_view level, std::string_view scope,
                    std::string_view message);

}  // namespace tessaroune::services
