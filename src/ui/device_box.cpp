/*
 * Builds the device cards: a rounded card with the device's name, product, UID and picture above a
 * row of action buttons, and the actions those buttons start. Pictures come from a shared cache
 * that decodes each PNG once and keeps one shrunk copy per drawn size. Each picture widget asks
 * the cache for a new size only when its pixel size changes. Actions work on the registry taken
 * from reg() when the buttons are built: opening the web interface looks the device up first
 * behind a loading dialog, connecting activates the device, and both the fallback address form and
 * removal change the registry.
 */
#include "ui/device_box.h"

#include <nanogui/screen.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <tuple>
#include <utility>

#include "platform/host_port.h"
#include "platform/log.h"
#include "platform/mutex.h"
#include "platform/open_url.h"
#include "platform/task.h"
#include "ui/add_device_page.h"
#include "ui/dialogs.h"
#include "ui/gui.h"
#include "ui/kit/controls.h"
#include "ui/kit/dialogs.h"
#include "ui/kit/entry.h"
#include "ui/kit/image.h"
#include "ui/kit/layouts.h"
#include "ui/kit/screen.h"
#include "ui/kit/scroll.h"
#include "ui/kit/shapes.h"
#include "ui/kit/text.h"
#include "ui/padded_layout.h"
#include "veru/connection.h"

namespace kvn {

using nanogui::Vector2i;
using nanogui::Widget;

namespace {

// Inner padding of each card, in pixels, between its rounded background and its content.
constexpr int kCardPadding = 10;
// The picture widget is created at this size in both directions; fit then scales the bitmap within
// whatever size the layout gives it.
constexpr int kPictureMin = 55;
constexpr float kCardRadius = 6;
constexpr const char* kLocatorName = "device locator";

using BitmapPtr = std::shared_ptr<const kit::Bitmap>;

// Device pictures: each PNG is decoded once, and each size it is drawn at
// is made from that once, so every card draws its picture pixel for pixel.
// mutex_, a leaf, guards both maps; a decode or a shrink runs under it (the
// drawing threads would make the same bitmap otherwise), nothing waits.
class pictureCache {
 public:
  // Decodes on first use and stores the result under the picture's path, including a null for a
  // PNG that does not decode, so a bad picture is logged once and every later call returns null at
  // once. The bytes are not compared: two pictures with the same path share one entry.
  BitmapPtr full(const productPicture& p) {
    MutexLock g(mutex_);
    auto it = full_.find(p.path);
    if (it != full_.end()) return it->second;
    BitmapPtr b;
    if (std::optional<kit::Bitmap> d = kit::decodePng(p.bytes))
      b = std::make_shared<const kit::Bitmap>(std::move(*d));
    else
      logf("device card: %s does not decode", p.path.c_str());
    full_.emplace(p.path, b);
    return b;
  }

  // Returns the full bitmap itself when the size already matches or the decode failed, so nothing
  // is stored for those; otherwise it keeps one shrunk bitmap per path, width and height. full
  // takes and releases the lock before this takes it again.
  BitmapPtr sized(const productPicture& p, int width, int height) {
    BitmapPtr f = full(p);
    if (!f || (f->width == width && f->height == height)) return f;
    MutexLock g(mutex_);
    auto key = std::make_tuple(p.path, width, height);
    auto it = sized_.find(key);
    if (it != sized_.end()) return it->second;
    auto b = std::make_shared<const kit::Bitmap>(kit::shrink(*f, width, height));
    sized_.emplace(key, b);
    return b;
  }

 private:
  Mutex mutex_;
  std::map<std::string, BitmapPtr> full_ GUARDED_BY(mutex_);
  std::map<std::tuple<std::string, int, int>, BitmapPtr> sized_ GUARDED_BY(mutex_);
};

pictureCache& pictures() {
  // Never destroyed.
  static auto* c = new pictureCache;
  return *c;
}

// Scaled to fit with its proportions kept; picks the bitmap for the pixels
// it covers before it draws.
class devicePicture : public kit::Image {
 public:
  // Starts with no bitmap; the first draw sets one.
  devicePicture(Widget* parent, productPicture picture)
      : Image(parent, nullptr, {kPictureMin, kPictureMin}), mPicture(std::move(picture)) {}

  void draw(NVGcontext* ctx) override {
    fit();
    Image::draw(ctx);
  }

 private:
  // Works in device pixels: the widget's size times the screen's pixel ratio, divided by the full
  // bitmap's size, capped at 1 so a picture is never enlarged. Example: a 200 by 100 bitmap in a
  // 55 by 55 widget at ratio 2 gives scale min(1, 0.55, 1.1) = 0.55, so 110 by 55. Nothing changes
  // while the bitmap or the widget's size is empty.
  void fit() {
    BitmapPtr f = pictures().full(mPicture);
    if (!f || f->width <= 0 || f->height <= 0 || mSize.x() <= 0 || mSize.y() <= 0) return;
    const float ratio = screen() ? screen()->pixelRatio() : 1.0f;
    const double scale = std::min({1.0, static_cast<double>(mSize.x() * ratio / f->width),
                                   static_cast<double>(mSize.y() * ratio / f->height)});
    // At least 1 by 1, so a very small widget still gets a bitmap.
    const int w = std::max(1, static_cast<int>(std::floor(f->width * scale)));
    const int h = std::max(1, static_cast<int>(std::floor(f->height * scale)));
    // The cache is asked again only when the pixel size differs from the last one set.
    if (w == mDrawnW && h == mDrawnH) return;
    mDrawnW = w, mDrawnH = h;
    setBitmap(pictures().sized(mPicture, w, h));
  }

  productPicture mPicture;
  // Zero until the first fit, so the first real size always sets a bitmap.
  int mDrawnW = 0, mDrawnH = 0;
};

// Secondary text in the theme's disabled colour, used for the product, UID and "Already added"
// lines.
kit::Text* greyText(Widget* parent, const std::string& text, bool bold = false) {
  auto* t = new kit::Text(parent, text, true);
  t->setColor(kit::color("disabled"));
  t->setBold(bold);
  return t;
}

Widget* hbox(Widget* parent) {
  auto* w = new Widget(parent);
  w->setLayout(kit::hbox());
  return w;
}

kit::Button* iconButton(Widget* parent, const char* icon, const char* tooltip,
                        std::function<void()> tap) {
  auto* b = new kit::Button(parent, "", icon, kit::Importance::low);
  b->setTooltip(tooltip);
  b->setCallback(std::move(tap));
  return b;
}

// A name too long for the card scrolls sideways instead of widening it.
Widget* nameLine(Widget* parent, const std::string& name, bool withPicture) {
  auto* line = new Widget(parent);
  auto* scroll = new kit::Scroll(line, nanogui::Orientation::Horizontal);
  auto* text = new kit::Text(scroll, name, false);
  text->setBold(true);
  text->setColor(kit::color("foreground"));
  auto* right = hbox(line);
  // A 3 by 3 transparent gap at the right of the name, shown only when the card has a picture.
  new kit::Rect(right, nanogui::Color(0, 0, 0, 0), {3, 3});
  right->setVisible(withPicture);
  line->setLayout(new kit::BorderLayout(nullptr, nullptr, nullptr, right));
  return line;
}

void showError(const std::string& text) {
  ShowWrapDialogInfo("Error", text);
}

}  // namespace

// formHttpUrl decides whether hostPort is usable; on failure the dialog shows its error and no
// task starts. onOpened runs on the task, and only after the opener reports success.
void openDeviceWebInterface(const std::string& hostPort, std::function<void()> onOpened) {
  std::string url;
  if (Error e = formHttpUrl(hostPort, url)) {
    showError("Error parsing URL:\n\n" + e.text());
    return;
  }
  // The opener's exit status may take a while.
  startTask("open-url", [url, onOpened = std::move(onOpened)] {
    if (Error e = urlOpener().open(url)) {
      showError("Error opening browser:\n\n" + browserErrorText(url, e.text()));
    } else if (onOpened) {
      onOpened();
    }
  });
}

std::string browserErrorText(const std::string& url, const std::string& error) {
  if (error.find(url) != std::string::npos) return error;
  return error + " (" + url + ")";
}

namespace {

// When the lookup returns a cancel, it runs as the loading dialog closes. On a reply, the device's
// reported LocalIP is opened, and once the browser opens the device moves to the top of the list.
// reg is captured by reference for the whole lookup.
void openWebInterface(devicesType& reg, const std::string& uid) {
  std::shared_ptr<LoadingDialog> loading = newLoadingDialog("Opening...");
  loading->Show();
  auto finished = [&reg, uid, loading](const std::optional<databaseReply>& reply, bool,
                                       const Error& err) {
    loading->Hide();
    // The lookup has shown its own error; a cancelled one shows nothing.
    if (err || !reply) return;
    openDeviceWebInterface(reply->LocalIP, [&reg, uid] { reg.moveToTopOfTheList(uid); });
  };
  std::function<void()> cancel = reg.queryFromDatabase(uid, true, std::move(finished));
  if (cancel) loading->SetOnClosed(std::move(cancel));
}

// Activates the device on the shared connection, then moves it to the top of the registry's list.
void connectTo(devicesType& reg, const std::string& uid) {
  connection().activate(uid, false);
  reg.moveToTopOfTheList(uid);
}

// The entry belongs to the card and outlives each form that shows it, so a
// cancelled edit is still there the next time.
void editFallbackAddress(devicesType& reg, const std::string& uid, kit::Entry* entry) {
  // The reference keeps the entry alive while it has no parent; it is detached from whatever form
  // last showed it before the new form takes it.
  kit::Screen* s = gui().window;
  nanogui::ref<kit::Entry> keepEntry(entry);
  if (entry->parent()) {
    s->removeWidget(entry);
    entry->setParent(nullptr);
  }
  // Not a ref: the form owns this callback.
  auto self = std::make_shared<kit::FormDialog*>(nullptr);
  auto onResult = [s, self, entry, keepEntry, &reg, uid](bool ok) {
    if (ok) {
      // Exactly as typed; empty removes it. Saved even when the device has
      // gone meanwhile.
      reg.setFallbackAddress(uid, entry->text());
      reg.save();
    }
    // Posted: this runs inside the form's own button handler.
    kit::FormDialog* form = *self;
    nanogui::ref<kit::FormDialog> keepForm(form);
    // keepForm holds the form until the posted removal has run; the entry is detached again so the
    // card's own reference alone keeps it for the next edit.
    s->post([s, form, keepForm, entry, keepEntry] {
      s->removeWidget(entry);
      entry->setParent(nullptr);
      s->removeWidget(form);
    });
  };
  // self is filled right after the form is made, before it can be answered.
  auto* form = new kit::FormDialog(s, "Fallback address for connecting", "OK", "Cancel", onResult);
  *self = form;

  auto* helpRow = hbox(form->form());
  new kit::Spacer(helpRow);
  // A framed button: a bare glyph reads as a stray question mark.
  auto* help = new kit::Button(helpRow, "", "help");
  help->setTooltip("Help");
  help->setCallback([] { ShowWrapDialogInfo("Fallback address", fallbackAddressHelpText()); });
  form->addRow("", helpRow);
  form->form()->addChild(entry);
  form->addRow("Address:", entry);

  form->show();
}

// Nothing changes unless the user answers Yes; then the device leaves the registry and the list is
// refreshed.
void removeDevice(devicesType& reg, const std::string& uid) {
  ShowWrapDialogConfirm("Remove device", "Do you want to remove the device?",
                        [&reg, uid](bool yes) {
                          if (!yes) return;
                          reg.remove(uid);
                          reg.refresh();
                        });
}

}  // namespace

std::string fallbackAddressHelpText() {
  // Appended, not added up: gcc 12 at -O2 warns falsely on a chain of +.
  std::string text =
      "The app will try connecting to the fallback address if the device is not "
      "reachable at the local IP address reported by the ";
  text += kLocatorName;
  text +=
      " service.\n\nYou can set the fallback address in the format of host:port (:port is "
      "optional)";
  return text;
}

// The card stacks a rounded background under a padded front. The front holds a column of name,
// product, UID and the given bottom row, with the picture, when there is one, in the right slot of
// a border layout.
Widget* deviceBoxType::Construct(const std::string& uid, const std::string& productName,
                                 const std::string& name,
                                 const std::optional<productPicture>& imgRes, Widget* bottomRow) {
  auto* card = new Widget(nullptr);
  card->setLayout(new kit::StackLayout);
  auto* back = new kit::Rect(card, kit::color("disabledButton"));
  back->setCornerRadius(kCardRadius);
  auto* front = new Widget(card);
  front->setLayout(newPaddedLayout(kCardPadding));

  auto* content = new Widget(front);
  auto* column = new Widget(content);
  column->setLayout(kit::vbox());
  nameLine(column, name, imgRes.has_value());
  greyText(column, "Product: " + productName);
  greyText(column, "UID: " + uid);
  column->addChild(bottomRow);
  Widget* picture = imgRes ? new devicePicture(content, *imgRes) : nullptr;
  content->setLayout(new kit::BorderLayout(nullptr, nullptr, nullptr, picture));
  return card;
}

Widget* deviceBoxType::New(const std::string& uid, const std::string& product,
                           const std::string& name) {
  // The product code is resolved to its display name, its picture and whether connecting is
  // offered.
  productInfo info = devicesType::resolveProductName(product);
  return Construct(uid, info.productName, name, info.imgRes,
                   getDefaultButtons(uid, info.connectAvailable));
}

Widget* deviceBoxType::NewAddBox(const std::string& uid, const std::string& product,
                                 const std::string& name) {
  productInfo info = devicesType::resolveProductName(product);
  Widget* row;
  // A scan result already in the registry gets a bold grey note instead of the add button.
  if (reg().isDeviceAdded(uid)) {
    row = hbox(nullptr);
    greyText(row, "Already added", true);
  } else {
    row = getAddBoxButtons(uid);
  }
  return Construct(uid, info.productName, name, info.imgRes, row);
}

// The closures hold the registry pointer taken here, so a later change to registry does not reach
// cards already built. With connecting offered, one entry per card is made, filled with the
// fallback address saved at build time; the settings button's closure holds a reference to it, so
// an edit cancelled in one form is still there in the next.
Widget* deviceBoxType::getDefaultButtons(const std::string& uid, bool addConnectButton) {
  devicesType* r = &reg();
  Widget* row = hbox(nullptr);
  iconButton(row, "computer", "Open web interface", [r, uid] { openWebInterface(*r, uid); });
  if (addConnectButton) {
    iconButton(row, "mediaPlay", "Connect", [r, uid] { connectTo(*r, uid); });
    nanogui::ref<kit::Entry> entry = new kit::Entry(nullptr);
    entry->setText(r->getFallbackAddress(uid));
    kit::Entry* e = entry.get();
    iconButton(row, "settings", "Fallback address",
               [r, uid, entry, e] { editFallbackAddress(*r, uid, e); });
  }
  iconButton(row, "contentClear", "Remove device", [r, uid] { removeDevice(*r, uid); });
  return row;
}

Widget* deviceBoxType::getAddBoxButtons(const std::string& uid) {
  Widget* row = hbox(nullptr);
  // The add-device page gets the UID alone.
  iconButton(row, "contentAdd", "Add device", [uid] { addDevicePage().addDevice(uid); });
  return row;
}

// Never destroyed.
deviceBoxType& deviceBox() {
  static auto* b = new deviceBoxType;
  return *b;
}

}  // namespace kvn
