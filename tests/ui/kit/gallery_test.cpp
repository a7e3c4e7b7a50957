// A sample page with every kit widget in the program's theme, saved as PNG
// files under the build folder's screenshots/ for looking at.
#include <gtest/gtest.h>

#include <filesystem>

#include "support/gui_screen.h"
#include "support/screenshot.h"
#include "ui/kit/controls.h"
#include "ui/kit/dialogs.h"
#include "ui/kit/entry.h"
#include "ui/kit/image.h"
#include "ui/kit/layouts.h"
#include "ui/kit/screen.h"
#include "ui/kit/scroll.h"
#include "ui/kit/shapes.h"
#include "ui/kit/tabs.h"
#include "ui/kit/text.h"
#include "ui/padded_layout.h"
#include "ui/theme.h"

namespace kvn::kit {
namespace {

using nanogui::Vector2i;
using nanogui::Widget;

// Makes a child of parent laid out as a horizontal box; the gap, including the default of -1, is
// handed to hbox unchanged.
Widget* row(Widget* parent, int gap = -1) {
  auto* w = new Widget(parent);
  w->setLayout(hbox(gap));
  return w;
}

// Builds a 64 by 64 RGBA bitmap, four bytes per pixel in rows from the top: a disc of radius 30
// around (32, 32) is opaque and the corners are fully transparent. Green rises with x, from 94 at
// x = 0 to 157 at x = 63, so it always fits a byte. For example, (32, 2) lies 30 from the centre,
// 900 is not below 900, so it is transparent; (32, 3) gives 841 and is opaque.
std::shared_ptr<Bitmap> badge() {
  auto b = std::make_shared<Bitmap>();
  b->width = b->height = 64;
  b->rgba.resize(64 * 64 * 4);
  for (int y = 0; y < 64; ++y)
    for (int x = 0; x < 64; ++x) {
      uint8_t* p = &b->rgba[(y * 64 + x) * 4];
      bool in = (x - 32) * (x - 32) + (y - 32) * (y - 32) < 30 * 30;
      p[0] = 0, p[1] = static_cast<uint8_t>(94 + x), p[2] = 184, p[3] = in ? 255 : 0;
    }
  return b;
}

// Each widget is created with its parent, which holds it in the tree; nothing is deleted here.
// Ends with a relayout so that positions are known before the test reads them.
void buildPage(Screen& s) {
  auto* page = new Widget(nullptr);
  page->setLayout(newPaddedLayout(20));
  s.setContent(page);
  auto* col = new Widget(page);
  col->setLayout(vbox(10));

  auto* header = row(col, 10);
  new Image(header, badge(), {40, 40});
  auto* heading = new Text(header, "Korvane Zovo", false);
  heading->setBold(true);
  heading->setTextSize(metric("headingText"));
  heading->setColor(colorKorvane);
  new Spacer(header);
  // Icon-only buttons: an empty caption, with the icon name alone.
  new Button(header, "", "information", Importance::low);
  new Button(header, "", "settings", Importance::low);
  new Button(header, "", "add", Importance::low);

  new Line(col, nanogui::Orientation::Horizontal, color("separator"));
  // The embedded line break forces a new line, and the rest wraps to the column's width.
  new Text(col,
           "Word-wrapped text follows the width it is given. A line break\nstarts a new line, "
           "and long sentences flow onto the next one.");
  auto* italic = new Text(col, "Italic caption in the theme's placeholder colour");
  italic->setItalic(true);
  italic->setColor(color("placeholder"));

  auto* buttons = row(col, 8);
  new Button(buttons, "Save", "document-save", Importance::primary);
  new Button(buttons, "Cancel", "cancel");
  // A disabled button, so the page also shows the disabled look.
  auto* off = new Button(buttons, "Off", "mic");
  off->setEnabled(false);

  auto* plain = new Entry(col, "Device name");
  plain->setText("Rooftop hotspot");
  auto* pass = new Entry(col, "Password");
  // Masked, so the page shows a hidden password beside the plain entry.
  pass->setPassword(true);
  pass->setText("hunter22");
  auto* bad = new Entry(col, "Timeout");
  // An empty result means the value is valid. An empty value passes too, since find_first_not_of
  // then returns npos; the test later types "12s", and the 's' gives "Invalid timeout".
  bad->setValidator([](const std::string& v) {
    return v.find_first_not_of("0123456789") == std::string::npos ? "" : "Invalid timeout";
  });
  // The test finds this entry by this id among one list of children, so it has to stay a direct
  // child of col.
  bad->setId("timeout");
  new CheckBox(col, "Lock push-to-talk");
  auto* on = new CheckBox(col, "Speaker on");
  on->setChecked(true);
  new Select(col, {"Normal", "Lock"}, "Push-to-talk mode");
  auto* progress = new ProgressBar(col);
  progress->setValue(62);
  new BusyBar(col);

  auto* shapes = row(col, 10);
  auto* rect = new Rect(shapes, color("selection"), {60, 40});
  rect->setCornerRadius(8);
  new Circle(shapes, colorKorvane, {40, 40});
  new Circle(shapes, nanogui::Color(255, 0, 0, 255), {40, 40});

  auto* tabs = new Tabs(col);
  // A fixed height keeps the tabs from growing to fit all eight entries in the Scroll.
  tabs->setFixedHeight(110);
  auto* t1 = tabs->addTab("Calls");
  auto* scroll = new Scroll(t1, nanogui::Orientation::Vertical);
  auto* list = new Widget(scroll);
  list->setLayout(vbox(4));
  for (int i = 1; i <= 8; ++i) new Text(list, "Call log entry " + std::to_string(i));
  tabs->addTab("Switch");
  tabs->addTab("Settings");
  s.relayout();
}

TEST(Gallery, SamplePageAndDialogsAreSaved) {
  // Installed before the page is built, so the widgets are made under this theme.
  installTheme(new kvnTheme);
  Screen* s = test::guiScreen();
  ASSERT_NE(s, nullptr) << "no display: run under Xvfb";
  buildPage(*s);
  // Typed by the user, so the entry shows its error.
  for (Widget* w : s->surface()->childAt(0)->childAt(0)->children())
    if (w->id() == "timeout") {
      // Ten pixels inside the entry's corner, so the click lands on it and focuses it before the
      // characters are typed.
      Vector2i at = w->absolutePosition() + Vector2i(10, 10);
      test::click(*s, at.x(), at.y());
      for (char c : std::string("12s")) s->charCallbackEvent(c);
    }
  // A click well away from the entry, at the window's left edge, before the page is saved.
  test::click(*s, 5, 700);
  const std::string dir = test::screenshotDir();
  ASSERT_TRUE(test::saveScreenshot(*s, dir + "/kit-page.png"));

  // The result callback ignores whether the dialog was confirmed or cancelled.
  auto* form = new FormDialog(s, "Device password", "Connect", "Cancel", [](bool) {});
  Entry* pw = form->addEntry("Password", "Device password");
  pw->setPassword(true);
  Entry* port = form->addEntry("Port", "80");
  port->setValidator([](const std::string& v) { return v.empty() ? "Required" : ""; });
  form->show();
  ASSERT_TRUE(test::saveScreenshot(*s, dir + "/kit-form-dialog.png"));
  // Hidden before the next dialog opens, so each screenshot shows one dialog only.
  form->hide();

  auto* loading = new CustomDialog(s, "Connecting…", "Cancel");
  new BusyBar(loading->body());
  loading->show();
  ASSERT_TRUE(test::saveScreenshot(*s, dir + "/kit-custom-dialog.png"));
  loading->hide();

  // More than 8000 bytes is the check that a picture with content was written, not an empty or
  // near-empty file.
  for (const char* f : {"kit-page.png", "kit-form-dialog.png", "kit-custom-dialog.png"})
    EXPECT_GT(std::filesystem::file_size(dir + "/" + f), 8000u) << f;
}

}  // namespace
}  // namespace kvn::kit
