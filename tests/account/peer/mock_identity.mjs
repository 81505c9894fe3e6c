// oauth2-mock-server, a third-party OAuth 2 peer that checks the PKCE
// verifier, serving the identity service's paths on 127.0.0.1 (port chosen
// by the system). The first line on standard output is
// "listening http://127.0.0.1:<port>".
import { OAuth2Server } from "oauth2-mock-server";

const server = new OAuth2Server(undefined, undefined, {
  endpoints: {
    authorize: "/oauth/authorize",
    token: "/oauth/token",
    userinfo: "/oauth/userinfo",
    revoke: "/oauth/token/revoke",
  },
});
await server.issuer.keys.generate("RS256");
await server.start(0, "127.0.0.1");
process.stdout.write(`listening http://127.0.0.1:${server.address().port}\n`);

const stop = async () => {
  await server.stop();
  process.exit(0);
};
process.on("SIGTERM", stop);
process.on("SIGINT", stop);
