#include "services/debug_log.h"

#include "support/time.h"
#include "types/events.h"
#include "types/json.h"

namespace tessaroune::services {

void emit_debug_log(support::EventSink& sink, std::string_view level, std::string_view scope,
                    std::string_view message) {
  types::DebugLogEvent event{support::now_rfc3339_utc(), std::string(level), std::string(scope),
                             std::string(message)};
  sink.emit(types::events::kDebugLog, support::to_compact_json(types::to_json(event)));
}

}  // namespace tessaroune::services
