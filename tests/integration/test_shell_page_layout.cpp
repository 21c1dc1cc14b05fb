// The pages as the engine lays them out in the real window: at the smallest
// window (760×620) no text of any view is cut without an ellipsis (and then
// the whole text is on hover) or runs out of its pane, and badges keep their
// words; the set-up assistant's model step keeps Back and Continue in its
// 960×820 window with a failed download's error. Screenshots of each are left
// in screenshots/ for a look.
#include "integration/page_driver.h"

namespace tessaroune::shell {
namespace {

using support::Json;

// A failed download's error as the core words it: a long address with no room to break.
const char* const kDownloadError =
    "failed to download https://huggingface.co/ggerganov/whisper.cpp/resolve/main/ggml-base.en.bin: "
    "HTTP 404 Not Found";

Json failed_download(const std::string& model) {
  return Json{{"modelId", model}, {"receivedBytes", 0}, {"totalBytes", nullptr}, {"progress", 0.0},
              {"done", true},     {"error", kDownloadError}};
}

// Every element of the page that shows text of its own, and what is wrong with
// it: its text overflows its box without an ellipsis, or with one but without
// the whole text as its title; a badge that does not show all its words; or its
// box runs past an ancestor that clips (a pane, a group, the window).
const char* const kCutTexts = R"JS((() => {
  const problems = [];
  const describe = (el) => `${el.className || el.tagName} «${el.textContent.trim().slice(0, 60)}»`;
  for (const el of document.body.querySelectorAll('*')) {
    if (el.closest('svg, canvas, option, select')) continue;
    const own = [...el.childNodes].some((n) => n.nodeType === Node.TEXT_NODE && n.textContent.trim() !== '');
    if (!own) continue;
    const style = getComputedStyle(el);
    const box = el.getBoundingClientRect();
    if (box.width === 0 || style.visibility === 'hidden') continue;
    if (style.display !== 'inline' && el.scrollWidth > el.clientWidth + 1) {
      if (el.matches('.mac-badge, .mac-chip')) problems.push('badge cut: ' + describe(el));
      else if (style.textOverflow !== 'ellipsis' || style.overflowX === 'visible') problems.push('cut without an ellipsis: ' + describe(el));
      else if ((el.getAttribute('title') ?? '') !== el.textContent) problems.push('cut without the whole text on hover: ' + describe(el));
    }
    for (let up = el.parentElement; up; up = up.parentElement) {
      if (getComputedStyle(up).overflowX === 'visible') continue;
      const clip = up.getBoundingClientRect();
      if (box.left < clip.left - 0.5 || box.right > clip.right + 0.5) {
        problems.push(`runs past ${up.className || up.tagName}: ` + describe(el));
        break;
      }
    }
    if (box.right > window.innerWidth + 0.5) problems.push('runs off the window: ' + describe(el));
  }
  return JSON.stringify(problems);
})())JS";

class ShellPageLayoutTest : public pages::MainPageTest {
 protected:
  void expect_nothing_cut(const std::string& where) {
    auto found = script(kCutTexts);
    ASSERT_TRUE(found) << where;
    auto problems = support::parse_json_strict(*found);
    ASSERT_TRUE(problems) << *found;
    EXPECT_TRUE(problems->empty()) << where << ":\n" << problems->dump(2);
  }

  bool page_shows(const std::string& condition) {
    return pages::wait_until([&] { return script(condition) == "true"; }, std::chrono::seconds(20));
  }
};

TEST_F(ShellPageLayoutTest, NothingIsCutAtTheSmallestWindow) {
  // A transcript with a long first line and a long word, and a model whose download failed.
  emit("history://updated", Json::array({fakes::AppRig::entry("t1", std::string(90, 'w') + " and the rest of a long first line", 0),
                                          fakes::AppRig::entry("t2", "A short one", 1)}));
  emit("models://download-progress", failed_download("base.en"));
  resize(760, 620);
  for (const char* view : {"Dictation", "Transcripts", "Input", "Models", "Permissions", "General", "Rules"}) {
    SCOPED_TRACE(view);
    open_view(view);
    if (std::string(view) == "Models") {
      ASSERT_TRUE(page_shows("[...document.querySelectorAll('.mac-danger-text')].some((e) => e.textContent.includes('404'))"));
    }
    settle_page();
    screenshot(std::string("smallest-") + view);
    expect_nothing_cut(view);
  }
  // Each state of a model in the detail's badge and rows keeps its words.
  open_view("Models");
  for (const char* model : {"Tiny (English)", "Small (English)", "Distil Large v3"}) {
    ASSERT_EQ(script(std::string("(() => { const r = [...document.querySelectorAll('.mac-list-row')].find((e) => "
                                 "e.querySelector('.mac-list-row-title').textContent === '") +
                     model + "'); r.click(); return true; })()"),
              "true");
    settle_page();
    expect_nothing_cut(model);
  }
}

class ShellSetupLayoutTest : public ShellPageLayoutTest {
 protected:
  void adjust_settings(Json& settings) override {
    settings["onboardingCompleted"] = false;
    rig_.permissions->microphone = true;
    rig_.permissions->trusted = true;
  }
  std::string ready_selector() const override { return ".mac-setup-card"; }
};

TEST_F(ShellSetupLayoutTest, ModelStepKeepsItsButtonsInTheWindowWithAnError) {
  resize(960, 820);
  ASSERT_TRUE(page_shows("(() => { const b = [...document.querySelectorAll('.mac-setup-footer .mac-btn')]"
                         ".find((e) => e.textContent === 'Continue'); if (!b || b.disabled) return false; b.click(); return true; })()"));
  ASSERT_TRUE(page_shows("document.querySelector('.mac-step-panel-title')?.textContent === 'Pick a model'"));
  emit("models://download-progress", failed_download("base.en"));
  ASSERT_TRUE(page_shows("(document.querySelector('.mac-step-panel [role=alert]')?.textContent ?? '').includes('404')"));
  settle_page();
  screenshot("setup-model-error-960");

  // Each button, and the error line, is wholly inside the window (the error
  // inside the step's panel, unscrolled) and is what a click there reaches.
  const std::string reachable = R"JS((() => {
    const panel = document.querySelector('.mac-step-panel').getBoundingClientRect();
    const shown = (el) => { if (!el) return false; const b = el.getBoundingClientRect();
      if (b.top < 0 || b.left < 0 || b.bottom > window.innerHeight || b.right > window.innerWidth) return false;
      if (el.closest('.mac-step-panel') && (b.top < panel.top || b.bottom > panel.bottom)) return false;
      const hit = document.elementFromPoint(b.left + b.width / 2, b.top + b.height / 2);
      return hit !== null && (hit === el || el.contains(hit)); };
    const button = (text) => [...document.querySelectorAll('.mac-setup-footer .mac-btn')].find((e) => e.textContent === text);
    return JSON.stringify({ back: shown(button('Back')), continue: shown(button('Continue')),
      error: shown(document.querySelector('.mac-step-panel [role=alert]')), height: window.innerHeight,
      panelOverflow: (() => { const p = document.querySelector('.mac-step-panel'); return p.scrollHeight - p.clientHeight; })(),
      footer: document.querySelector('.mac-setup-footer').getBoundingClientRect().bottom });
  })())JS";
  auto text = script(reachable);
  ASSERT_TRUE(text);
  auto seen = support::parse_json_strict(*text);
  ASSERT_TRUE(seen) << *text;
  EXPECT_TRUE((*seen)["back"].get<bool>()) << *text;
  EXPECT_TRUE((*seen)["continue"].get<bool>()) << *text;
  EXPECT_TRUE((*seen)["error"].get<bool>()) << *text;
  expect_nothing_cut("set-up model step");
}

}  // namespace
}  // namespace tessaroune::shell
