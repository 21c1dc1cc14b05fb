#pragma once
// JSON forms of the shared records (key order, enumeration strings, readers).

#include <string>
#include <vector>

#include "support/error.h"
#include "support/json_io.h"
#include "types/records.h"

namespace tessaroune::types {

using support::Json;

// Writers: the JSON value of each record, in key order. Write it with
// support::to_compact_json (commands, events) or support::to_pretty_json (files).
Json to_json(const Settings& v);
Json to_json(const RulesConfig& v);
Json to_json(const DictationStatus& v);
Json to_json(const TranscriptEntry& v);
Json to_json(const std::vector<TranscriptEntry>& v);
Json to_json(const RecommendedModel& v);
Json to_json(const InstalledModel& v);
Json to_json(const DownloadProgressEvent& v);
Json to_json(const PermissionsStatus& v);
Json to_json(const PermissionRequestResult& v);
Json to_json(const MicrophoneDevice& v);
Json to_json(const FinalTextEvent& v);
Json to_json(const DebugLogEvent& v);
Json to_json(const BootstrapState& v);
Json to_json(TriggerMode v);
Json to_json(InsertionMode v);
Json to_json(TranscriptRetention v);
Json to_json(DictationPhase v);
Json to_json(PermissionKind v);

}  // namespace tessaroune::types
