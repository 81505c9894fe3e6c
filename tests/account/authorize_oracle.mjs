// What a browser's URL and URLSearchParams make of the authorize address:
// node authorize_oracle.mjs <issuer> <client_id> <redirect_uri> <state> <code_challenge>
const [issuer, clientId, redirectUri, state, challenge] = process.argv.slice(2);
const url = new URL(issuer + "/oauth/authorize");
const pairs = [
  ["response_type", "code"],
  ["client_id", clientId],
  ["redirect_uri", redirectUri],
  ["scope", "email profile offline_access"],
  ["state", state],
  ["code_challenge", challenge],
  ["code_challenge_method", "S256"],
];
for (const [name, value] of pairs) url.searchParams.append(name, value);
process.stdout.write(url.href);
