// The demo world and what every command family shares: state, records and checks.
import type { CommandName } from "../api/commands";
import type { Args, Handler, MockOptions } from "./base";
import { INVALID, brandOf, detail, fieldValue, generate, isReply, secretUpdate, summary, validateSave } from "./records";
import { createDemoState } from "./state";
import { storeHelpers } from "./store";
import { guardHelpers } from "./guards";
import { accountHelpers } from "./account";
import { transferHelpers } from "./restore";
import { seedWorld } from "./seed";

export * from "./base";

// One object holds the state and every shared helper, so a command family reads and writes
// the same fields the helpers see.
export function createDemoContext(options: MockOptions = {}) {
  const state = createDemoState(options);
  const withStore = Object.assign(state, storeHelpers(state));
  const withGuards = Object.assign(withStore, guardHelpers(withStore));
  const withAccount = Object.assign(withGuards, accountHelpers(withGuards));
  const ctx = Object.assign(withAccount, transferHelpers(withAccount), {
    INVALID,
    summary,
    detail,
    fieldValue,
    isReply,
    validateSave,
    brandOf,
    secretUpdate,
    generate: (o: Args) => generate(o, state.showcase),
  });
  seedWorld(ctx);
  return ctx;
}

export type DemoContext = ReturnType<typeof createDemoContext>;

/** Every command of the API table; the handler table must hold exactly these. */
export { COMMAND_NAMES, type CommandName } from "../api/commands";
/** One handler per command; a command without one does not compile. */
export type Handlers = { [K in CommandName]: Handler };
