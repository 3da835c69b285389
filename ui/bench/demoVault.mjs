// The demo vault of the page benchmarks: opened, and logins saved into it.

/** The built page at `url` with its demo vault unlocked. */
export async function demoVaultOpen(page, url) {
  await page.goto(url);
  await page.locator("input[type='password']").fill("pesca-lampione-giallo-42");
  await page.locator("button[type='submit']").click();
  await page.locator(".shell").waitFor();
}

/** A title of two words around the number, and a site after the first word: searchable by word. */
export function wordyLogin(i, words) {
  return { title: `${words[i % words.length]} ${i} ${words[(i * 7) % words.length]}`, urls: [`https://${words[i % 5]}${i}.example`] };
}

/** A login as `item_save` takes it: the given values over empty defaults. */
export function demoLogin(values) {
  return {
    id: null,
    kind: "login",
    title: "",
    urls: [],
    username: null,
    password: null,
    totp: null,
    totpToken: null,
    notes: null,
    folderId: null,
    tags: [],
    favorite: false,
    fields: [],
    ...values,
  };
}

/** A realistic mix: one login in ten weak, one in twenty sharing a password with its neighbour, the rest strong and unique. */
export function mixedPassword(i) {
  return i % 10 === 0 ? `password${i % 3}` : i % 20 === 1 ? `Condivisa-${Math.floor(i / 40)}-Lunga!77` : `Unica-${i}-Zq!x9-Molto-Lunga`;
}

/** Saves `items` through the demo backend, its answer delay set to 0 first. */
export async function demoItemsSave(page, items) {
  await page.evaluate(async (all) => {
    const demo = window.quorelDemo;
    demo.setLatency(0);
    await Promise.all(all.map((item) => demo.invoke("item_save", { item })));
  }, items);
}
