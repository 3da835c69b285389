import { afterEach, vi } from "vitest";
import { cleanup, configure } from "@testing-library/react";
import { setBackendForTesting } from "../src/api/backend";
import { warmupDoneForTesting } from "../src/unlock/warmup";

// Most tests render the whole vault screen in jsdom: a second on a quiet machine, several with every
// core busy. The library defaults (1 s for a wait, 5 s for a test) are sized for small components
// and failed such tests under load with nothing wrong. A wait still ends as soon as its condition
// holds, so the longer limits cost a passing run nothing.
configure({ asyncUtilTimeout: 10_000 });
vi.setConfig({ testTimeout: 30_000 });

// The unlock screen's unseen build of the vault's screen comes once per page, so which of a worker's
// files would meet it depends on their order: it is left out but where a test asks for it.
warmupDoneForTesting(true);

afterEach(() => {
  cleanup();
  setBackendForTesting(null);
  document.documentElement.removeAttribute("data-quorel-bridge");
});
