// Loaded by WebKit into every web process of the program, before that process loads a page: the
// web process holds what the user types and every revealed value, so it is made as closed to other
// processes of the same user as the program itself (no ptrace attach, no core file).
#include <sys/prctl.h>
#include <sys/resource.h>
#include <webkit2/webkit-web-extension.h>

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension*) {
  const rlimit none{0, 0};
  (void)::setrlimit(RLIMIT_CORE, &none);
  (void)::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
}
