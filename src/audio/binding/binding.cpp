#include "audio/binding/binding.h"

#include <portaudio.h>

namespace kvn::binding {

std::string Result::Error() const {
  return std::string("PortAudio: ") + Pa_GetErrorText(code);
}

}  // namespace kvn::binding
