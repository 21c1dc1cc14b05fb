#include "types/records.h"

namespace tessaroune::types {

const char* debug_text(TriggerMode mode) { return mode == TriggerMode::PushToTalk ? "PushToTalk" : "Toggle"; }

const char* debug_text(InsertionMode mode) { return mode == InsertionMode::AutoPaste ? "AutoPaste" : "Type"; }

const char* debug_text(DictationPhase phase) {
  switch (phase) {
    case DictationPhase::Ready: return "Ready";
    case DictationPhase::Listening: return "Listening";
    case DictationPhase::Processing: return "Processing";
    case DictationPhase::Done: return "Done";
    case DictationPhase::Error: return "Error";
  }
  return "Ready";
}

}  // namespace tessaroune::types
