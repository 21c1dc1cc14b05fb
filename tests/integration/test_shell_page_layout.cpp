// The pages as the engine lays them out in the real window, at the smallest
// window (760×620) and the set-up's (960×820), light and dark: no text of any
// view is cut without an ellipsis (and then the whole text is on hover) or
// runs out of its pane, and badges keep their words; the Models view's detail
// keeps its badge beside the title and each value beside its label, with a
// broken-off download's last percentage beside its error, in view; the
// set-up assistant's model step keeps a download's progress and a failed
// one's error inside its panel, with no scroll bar, and Back and Continue in
// the window. Screenshots of each are left in screenshots/ for a look.
#include "integration/page_driver.h"

namespace tessaroune::shell {
namespace {

using support::Json;

// A failed download's error as the core words it: a long address with no room to break.
const char* const kDownloadError =
    "failed to download https://huggingface.co/ggerganov/whisper.cpp/resolve/main/ggml-base.en.bin: "
    "HTTP 404 Not Found";

Json download_at(const std::string& model, double progress) {
  return Json{{"modelId", model},  {"receivedBytes", static_cast<int64_t>(progress * 147951465)},
              {"totalBytes", 147951465}, {"progress", progress}, {"done", false}, {"error", nullptr}};
}

// The core's last event of a download that broke off: no progress of its own.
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

// What the page's layout is now, coarsely: the same answer twice in a row
// means it has settled (fonts, the batch of events, a view's first frame).
const char* const kLayoutNow = R"JS((() => {
  const boxes = [...document.querySelectorAll('.mac-content-panel, .mac-detail-pane, .mac-detail-list, .mac-step-panel, .mac-setup-card')]
    .map((e) => { const b = e.getBoundingClientRect(); return [b.left, b.top, b.width, b.height, e.scrollHeight].join(':'); });
  return [document.fonts.status, document.querySelectorAll('*').length, document.body.innerText.length, ...boxes].join(',');
})())JS";

struct Look {
  int width, height;
  bool dark;
  std::string name() const { return std::to_string(width) + (dark ? "-dark" : "-light"); }
};
const Look kLooks[] = {{760, 620, false}, {760, 620, true}, {960, 820, false}, {960, 820, true}};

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

  // Waits until the layout is the same at two looks 100 ms apart.
  void settle() {
    std::string before = script(kLayoutNow).value_or("");
    auto next_look = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
    ASSERT_TRUE(pages::wait_until(
        [&] {
          if (std::chrono::steady_clock::now() < next_look) return false;
          std::string now = script(kLayoutNow).value_or("");
          next_look = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
          bool same = now == before && now.rfind("loaded,", 0) == 0;
          before = now;
          return same;
        },
        std::chrono::seconds(20)))
        << "the page's layout did not settle: " << before;
  }

  // The window at the look's size, in its appearance as GTK's setting asks for it.
  void take(const Look& look) {
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", look.dark ? TRUE : FALSE, nullptr);
    const std::string window = look.dark ? "rgb(30, 31, 35)" : "rgb(245, 245, 247)";
    ASSERT_TRUE(page_shows("getComputedStyle(document.body).backgroundColor === '" + window + "'"))
        << "the page did not turn " << (look.dark ? "dark" : "light");
    resize(look.width, look.height);
  }

  // A JSON answer of the page, parsed; null (and a failure) when there is none.
  Json answer(const std::string& text) {
    auto found = script(text);
    EXPECT_TRUE(found) << text;
    if (!found) return nullptr;
    auto parsed = support::parse_json_strict(*found);
    EXPECT_TRUE(parsed) << *found;
    return parsed ? *parsed : Json(nullptr);
  }
};

TEST_F(ShellPageLayoutTest, NothingIsCutAtEitherSizeLightOrDark) {
  // A transcript with a long first line and a long word, and a model whose download failed.
  emit("history://updated", Json::array({fakes::AppRig::entry("t1", std::string(90, 'w') + " and the rest of a long first line", 0),
                                          fakes::AppRig::entry("t2", "A short one", 1)}));
  emit("models://download-progress", download_at("base.en", 0.4));
  emit("models://download-progress", failed_download("base.en"));
  for (const Look& look : kLooks) {
    SCOPED_TRACE(look.name());
    take(look);
    for (const char* view : {"Dictation", "Transcripts", "Input", "Models", "Permissions", "General", "Rules"}) {
      SCOPED_TRACE(view);
      open_view(view);
      if (std::string(view) == "Models") {
        ASSERT_TRUE(page_shows("[...document.querySelectorAll('.mac-danger-text')].some((e) => e.textContent.includes('404'))"));
      }
      settle();
      screenshot(look.name() + "-" + view);
      expect_nothing_cut(view);
    }
    // Each state of a model in the detail's badge and rows keeps its words.
    open_view("Models");
    for (const char* model : {"Tiny (English)", "Small (English)", "Distil Large v3", "Base (English)"}) {
      ASSERT_EQ(script(std::string("(() => { const r = [...document.querySelectorAll('.mac-list-row')].find((e) => "
                                   "e.querySelector('.mac-list-row-title').textContent === '") +
                       model + "'); r.click(); return true; })()"),
                "true");
      settle();
      expect_nothing_cut(model);
    }
  }
}

// The detail of a model whose download broke off at 40 %, as the user reads
// it: the state badge on the title's line, every value on its label's line,
// and the download's group with the last percentage and the error, whole in
// the pane without scrolling it.
TEST_F(ShellPageLayoutTest, TheModelsDetailIsUsableAtEitherSize) {
  emit("models://download-progress", download_at("base.en", 0.4));
  emit("models://download-progress", failed_download("base.en"));
  const std::string seen = R"JS((() => {
    const pane = document.querySelector('.mac-detail-pane');
    const box = (e) => e.getBoundingClientRect();
    const title = box(pane.querySelector('.mac-detail-title')), badge = box(pane.querySelector('.mac-detail-head > .mac-badge'));
    const rows = [...pane.querySelectorAll('.mac-setting-row')].map((row) => {
      const label = box(row.querySelector('.mac-setting-text')), value = box(row.querySelector('.mac-setting-control'));
      return { label: row.querySelector('.mac-setting-label').textContent, beside: value.top < label.bottom && value.left >= label.right };
    });
    const group = [...pane.querySelectorAll('.mac-group')].find((g) => g.textContent.includes('Download Progress'));
    const error = group?.querySelector('.mac-danger-text');
    const inside = (e) => { const b = box(e), p = box(pane); return b.top >= p.top && b.bottom <= p.bottom && b.left >= p.left && b.right <= p.right; };
    return JSON.stringify({
      paneWidth: Math.round(box(pane).width),
      badgeBesideTitle: badge.top < title.bottom && badge.left >= title.right,
      rows,
      percent: group?.querySelector('.mac-group-note')?.textContent ?? null,
      error: error?.textContent ?? null,
      errorInView: error ? inside(error) : false,
      scrolled: pane.scrollTop,
    });
  })())JS";
  open_view("Models");
  ASSERT_TRUE(page_shows("document.querySelector('.mac-detail-title')?.textContent === 'Base (English)'"));
  for (const Look& look : kLooks) {
    SCOPED_TRACE(look.name());
    take(look);
    settle();
    screenshot(look.name() + "-Models-detail");
    Json detail = answer(seen);
    ASSERT_TRUE(detail.is_object());
    EXPECT_TRUE(detail["badgeBesideTitle"].get<bool>()) << detail.dump();
    ASSERT_EQ(detail["rows"].size(), 3u) << detail.dump();
    for (const auto& row : detail["rows"]) EXPECT_TRUE(row["beside"].get<bool>()) << row.dump() << " in " << detail.dump();
    EXPECT_EQ(detail["percent"], "40%") << detail.dump();
    EXPECT_EQ(detail["error"], kDownloadError) << detail.dump();
    EXPECT_TRUE(detail["errorInView"].get<bool>()) << detail.dump();
    EXPECT_EQ(detail["scrolled"], 0) << detail.dump();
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

  // Where the step's pieces are: each button, and the element `line` (a
  // script's value), wholly inside the window and the panel, unscrolled, and
  // what a click there reaches; the panel's overflow (a scroll bar when above 0).
  Json placement(const std::string& line) {
    return answer(R"JS((() => {
      const panel = document.querySelector('.mac-step-panel').getBoundingClientRect();
      const shown = (el) => { if (!el) return false; const b = el.getBoundingClientRect();
        if (b.top < 0 || b.left < 0 || b.bottom > window.innerHeight || b.right > window.innerWidth) return false;
        if (el.closest('.mac-step-panel') && (b.top < panel.top || b.bottom > panel.bottom)) return false;
        const hit = document.elementFromPoint(b.left + b.width / 2, b.top + b.height / 2);
        return hit !== null && (hit === el || el.contains(hit)); };
      const button = (text) => [...document.querySelectorAll('.mac-setup-footer .mac-btn')].find((e) => e.textContent === text);
      const p = document.querySelector('.mac-step-panel');
      return JSON.stringify({ back: shown(button('Back')), continue: shown(button('Continue')),
        line: shown()JS" +
                  line + R"JS(), panelOverflow: p.scrollHeight - p.clientHeight, height: window.innerHeight });
    })())JS");
  }
};

// A download under way, then broken off: the step's panel holds its progress
// line, then the error, with no scroll bar, in either appearance.
TEST_F(ShellSetupLayoutTest, ModelStepKeepsItsProgressAndErrorInsideItsCard) {
  // The first step as it opens.
  for (const Look& look : {kLooks[2], kLooks[3]}) {
    SCOPED_TRACE(look.name());
    take(look);
    settle();
    screenshot("setup-permissions-" + look.name());
    EXPECT_LE(placement("document.querySelector('.mac-step-panel-title')")["panelOverflow"].get<int>(), 0);
    expect_nothing_cut("set-up permissions step");
  }
  ASSERT_TRUE(page_shows("(() => { const b = [...document.querySelectorAll('.mac-setup-footer .mac-btn')]"
                         ".find((e) => e.textContent === 'Continue'); if (!b || b.disabled) return false; b.click(); return true; })()"));
  ASSERT_TRUE(page_shows("document.querySelector('.mac-step-panel-title')?.textContent === 'Pick a model'"));
  for (const Look& look : {kLooks[2], kLooks[3]}) {
    SCOPED_TRACE(look.name());
    take(look);

    emit("models://download-progress", download_at("base.en", 0.37));
    const std::string progress_line =
        "[...document.querySelectorAll('.mac-step-panel *')].find((e) => e.childElementCount === 0 && "
        "e.textContent === 'Downloading 37%')";
    ASSERT_TRUE(page_shows("!!" + progress_line));
    settle();
    screenshot("setup-model-downloading-" + look.name());
    Json downloading = placement(progress_line);
    EXPECT_TRUE(downloading["back"].get<bool>()) << downloading.dump();
    EXPECT_TRUE(downloading["continue"].get<bool>()) << downloading.dump();
    EXPECT_TRUE(downloading["line"].get<bool>()) << downloading.dump();
    EXPECT_LE(downloading["panelOverflow"].get<int>(), 0) << downloading.dump();
    expect_nothing_cut("set-up model step, downloading");

    emit("models://download-progress", failed_download("base.en"));
    ASSERT_TRUE(page_shows("(document.querySelector('.mac-step-panel [role=alert]')?.textContent ?? '').includes('404')"));
    settle();
    screenshot("setup-model-error-" + look.name());
    Json failed = placement("document.querySelector('.mac-step-panel [role=alert]')");
    EXPECT_TRUE(failed["back"].get<bool>()) << failed.dump();
    EXPECT_TRUE(failed["continue"].get<bool>()) << failed.dump();
    EXPECT_TRUE(failed["line"].get<bool>()) << failed.dump();
    EXPECT_LE(failed["panelOverflow"].get<int>(), 0) << failed.dump();
    expect_nothing_cut("set-up model step, failed");
  }
}

class ShellSetupReadyLayoutTest : public ShellSetupLayoutTest {
 protected:
  void adjust_settings(Json& settings) override {
    ShellSetupLayoutTest::adjust_settings(settings);
    rig_.install_model("base.en");
  }
};

// With everything in place Continue goes straight through: the model step with
// its model ready, and the practice step, each whole in its card.
TEST_F(ShellSetupReadyLayoutTest, EveryStepFitsItsCard) {
  const std::string next = "(() => { const b = [...document.querySelectorAll('.mac-setup-footer .mac-btn')]"
                           ".find((e) => e.textContent === 'Continue'); if (!b || b.disabled) return false; b.click(); return true; })()";
  for (const char* title : {"Pick a model", "Try a phrase"}) {
    SCOPED_TRACE(title);
    ASSERT_TRUE(page_shows(next));
    ASSERT_TRUE(page_shows(std::string("document.querySelector('.mac-step-panel-title')?.textContent === '") + title + "'"));
    for (const Look& look : {kLooks[2], kLooks[3]}) {
      SCOPED_TRACE(look.name());
      take(look);
      settle();
      screenshot(std::string("setup-") + (title[0] == 'P' ? "model-ready-" : "practice-") + look.name());
      Json placed = placement("document.querySelector('.mac-step-panel .mac-btn') ?? document.querySelector('.mac-step-panel .mac-badge')");
      EXPECT_TRUE(placed["back"].get<bool>()) << placed.dump();
      EXPECT_TRUE(placed["line"].get<bool>()) << placed.dump();
      EXPECT_LE(placed["panelOverflow"].get<int>(), 0) << placed.dump();
      expect_nothing_cut(title);
    }
  }
}

}  // namespace
}  // namespace tessaroune::shell
