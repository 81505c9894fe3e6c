// Prints, as JSON, the service endpoint that each built-in text should give:
// trimmed of Unicode White_Space, accepted only when Node's URL parses it as
// an absolute https address, kept as written minus trailing "/". The C++ test
// (service_address_test.cpp) compares resolve_service_endpoint with it.
//
//   node tests/settings/endpoint_cases.mjs

const inputs = [
  "https://api.example.com",
  "  https://api.example.com//  ",
  "\t\nhttps://api.example.com/v1/\u3000",
  "\u00a0\u2028https://api.example.com\u0085",
  "HTTPS://API.Example.com/",
  "HtTpS://api.example.com",
  "http://api.example.com",
  "HTTP://api.example.com",
  "wss://api.example.com",
  "",
  "   ",
  "not a url",
  "api.example.com",
  "//api.example.com",
  "https:",
  "https://",
  "https:///",
  "https:api.example.com",
  "https:/api.example.com",
  "https:\\\\api.example.com\\x\\",
  "https://exa mple.com",
  "https://example.com:99999",
  "https://[::1]:8443/",
  "https://127.0.0.1:8443/base/",
  "https://user:pw@example.com/",
  "https://example.com/?q=1/",
  "https://example.com/#frag/",
  "\u200bhttps://example.com",
  "\ufeffhttps://example.com",
  "\u0001https://example.com",
  "https://ex\tample.com/",
];

// The Unicode White_Space set (JavaScript's trim differs on U+0085 and U+FEFF).
const ws = "[\\t\\n\\v\\f\\r \\u0085\\u00a0\\u1680\\u2000-\\u200a\\u2028\\u2029\\u202f\\u205f\\u3000]";
const trimRe = new RegExp(`^${ws}+|${ws}+$`, "gu");

const out = inputs.map((input) => {
  const trimmed = input.replace(trimRe, "");
  let endpoint = null;
  try {
    if (new URL(trimmed).protocol === "https:") endpoint = trimmed.replace(/\/+$/, "");
  } catch {
    endpoint = null;
  }
  return { input, endpoint };
});
process.stdout.write(JSON.stringify(out));
