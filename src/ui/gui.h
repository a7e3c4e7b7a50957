// The program's one window and its pages, and the start-up that builds them.
#pragma once

#include <nanogui/widget.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/storage.h"

namespace kvn {

namespace kit {
class Screen;
}

// The application object: the identifier, its storage folder and quitting.
struct appType {
  std::string id;
  FolderResult storage;  // made (mode 0700) with the object
  // Ends the program with status 0 once a settings save in flight has
  // landed; nothing is torn down.
  [[noreturn]] void Quit();
};

// Made by makeApp: the storage folder is created then.
appType* makeApp(const std::string& id);

// Thread safety: no lock of its own. The window and the pages belong to
// the event loop's thread; switchPage and onLoop post there from other
// tasks without waiting, and activePage is read anywhere as an atomic. The
// close intercept reads the session's flag in one hold of the connection's
// mutex and never waits for the answer under it.
class guiType {
 public:
  appType* app = nullptr;
  kit::Screen* window = nullptr;
  nanogui::Widget* mainContainer = nullptr;  // padded 20; holds the active page
  nanogui::Widget* mainLogo = nullptr;       // heads the main and add-device pages
  std::atomic<nanogui::Widget*> activePage{nullptr};
  nanogui::Widget* mainPage = nullptr;
  nanogui::Widget* addDevicePage = nullptr;
  nanogui::Widget* connectPage = nullptr;

  // The main page's column of device cards (the registry's container), in
  // a vertical scroll.
  nanogui::Widget* deviceCards = nullptr;
  // Where mainLogo sits on the main page; it moves to the add-device page
  // and back on each switch, as a widget has one parent.
  nanogui::Widget* mainLogoSlot = nullptr;
  // The call log's list, which the connect page's "Log" tab shows.
  nanogui::Widget* callLogContainer = nullptr;

  // What Control+M runs; tests put a counter in its place.
  std::function<void()> toggleMic;
  // What quitting runs (null: app->Quit()); tests put a counter in its place.
  std::function<void()> quit;

  // Builds everything and runs the event loop; the process ends from there.
  // args: the command line, the program's path first.
  [[noreturn]] void Start(std::vector<std::string> args);

  // Any thread: shows page p (mainPage, addDevicePage or connectPage).
  // Posted to the event loop's thread when called elsewhere.
  void switchPage(nanogui::Widget* p);

  // What closing the window does: quits, or asks first while a session is up.
  void closeIntercept();

  // The pieces of Start, for tests that bring their own window.
  // Takes w as the window, its thread as the event loop's thread, and
  // installs the dialogs port.
  void useWindow(kit::Screen* w);
  // Shortcut, icon and close intercept (steps 5 to 7).
  void setUpWindow();
  // The containers, pages and the first switch (steps 11 to 17).
  void buildPages();
  // The start-up task's body, after waiting delay.
  void startupTask(std::vector<std::string> args, std::chrono::milliseconds delay);

  bool onLoopThread() const { return std::this_thread::get_id() == loopThread_; }
  // Runs fn on the event loop's thread: now when called there, else posted.
  void onLoop(std::function<void()> fn);

 private:
  void placeMainLogo(nanogui::Widget* slot);
  void quitApp();
  std::thread::id loopThread_;
};

// The process-wide window state. Never destroyed.
guiType& gui();

// The start-up task's handling of -u: deletes path when it is a regular file
// (a link is left alone), then tells the user.
void finishUpdate(const std::string& path);

}  // namespace kvn
