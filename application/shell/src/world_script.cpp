/*
 * Builds one strict-mode function that declares the filter and the handler reference first, then
 * the listener that checks a call, posts it and sends back answers that are strings.
 */
#include "world_script.hpp"

#include "quorel/shell/permissions.hpp"

namespace quorel::shell {

std::string world_script(bool test_calls) {
  std::string js = "(() => {\n\"use strict\";\n";
  js += isolation_hook_script();
  js += "const post = window.webkit.messageHandlers.quorel;\n";
  js += test_calls ? "const pass = (c) => c && typeof c.cmd === \"string\" && c.cmd.startsWith(\"test:\");\n"
                   : "const pass = () => false;\n";
  // When the hook returns the very object it was given, the page's own text goes on byte for byte;
  // a different result is serialised anew.
  js += R"JS(document.documentElement.setAttribute("data-quorel-bridge", "");
document.addEventListener("quorel:invoke", (event) => {
  const detail = event.detail;
  if (typeof detail !== "string") return;
  let call;
  try { call = JSON.parse(detail); } catch { return; }
  if (call === null || typeof call !== "object") return;
  const checked = pass(call) ? call : __quorelIsolationHook(call);
  post.postMessage(checked === call ? detail : JSON.stringify(checked)).then((answer) => {
    if (typeof answer === "string") document.dispatchEvent(new CustomEvent("quorel:reply", { detail: answer }));
  }, () => {});
});
})();
)JS";
  return js;
}

}  // namespace quorel::shell
