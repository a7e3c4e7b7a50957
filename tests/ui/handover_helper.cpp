// A program that does only what the -U and -u flags start, for the tests
// that run the hand-over as a real process:
//   -U dst   the real hand-over; an "Update error" is written to standard
//            output as "title|text" and its "OK" pressed at once.
//   -u path  writes its arguments, one a line, to $KVN_HANDOVER_RECORD.
//   --download BASE SIZE URL TMPDIR
//            the update download of SIZE bytes from BASE + URL into TMPDIR;
//            an "Update error" is written as for -U, "opened PATH" or
//            "exit STATUS" likewise.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "platform/dialogs.h"
#include "ui/flags.h"
#include "ui/update.h"

namespace {

class PressingOk : public kvn::Dialogs {
 public:
  std::shared_ptr<kvn::DialogHandle> showInfo(const std::string& title, const std::string& text,
                                              std::function<void()> onClosed) override {
    std::printf("%s|%s", title.c_str(), text.c_str());
    std::fflush(stdout);
    if (onClosed) onClosed();
    return nullptr;
  }
  std::shared_ptr<kvn::DialogHandle> showConfirm(const std::string&, const std::string&,
                                                 std::function<void(bool)>) override {
    return nullptr;
  }
  std::shared_ptr<kvn::LoadingDialogHandle> newLoading(const std::string&) override {
    return nullptr;
  }
};

class SilentProgress : public kvn::ProgressBarDialogPort {
 public:
  void Show() override {}
  void Hide() override {}
  void SetOnClosed(std::function<void()>) override {}
  void SetValue(double) override {}
};

int download(const std::vector<std::string>& args) {
  if (args.size() != 6) return 2;
  static PressingOk dialogs;
  kvn::setDialogs(&dialogs);
  kvn::selfUpdateOptions o;
  o.baseUrl = args[2];
  o.makerSite = "maker.example";
  o.tempDir = args[5];
  o.newProgress = [](const std::string&) { return std::make_shared<SilentProgress>(); };
  o.open = [](const std::string& path, bool& started) {
    std::printf("opened %s", path.c_str());
    started = true;
    return kvn::Error();
  };
  o.exit = [](int status) { std::printf("exit %d", status); };
  kvn::selfUpdate().setOptions(o);
  kvn::selfUpdate().versionUpgrade(std::stoll(args[3]), args[4]);
  std::fflush(stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv, argv + argc);
  if (args.size() > 1 && args[1] == "--download") return download(args);
  kvn::FlagResult flags = kvn::parseFlags(args);
  if (flags.action == kvn::FlagResult::Action::updateFile) {
    static PressingOk dialogs;
    kvn::setDialogs(&dialogs);
    kvn::versionUpdateFile(flags.path);
    return 3;  // neither the new copy started nor "OK" pressed
  }
  if (flags.action == kvn::FlagResult::Action::updateDone) {
    const char* record = std::getenv("KVN_HANDOVER_RECORD");
    if (!record) return 4;
    const std::string part = std::string(record) + ".part";
    {
      std::ofstream out(part);
      for (size_t i = 1; i < args.size(); ++i) out << args[i] << "\n";
    }
    return std::rename(part.c_str(), record) == 0 ? 0 : 5;
  }
  return 2;
}
