import { afterEach } from "vitest";
import { cleanup } from "@testing-library/react";
import { setBackendForTesting } from "../src/api/backend";

afterEach(() => {
  cleanup();
  setBackendForTesting(null);
  document.documentElement.removeAttribute("data-quorel-bridge");
});
