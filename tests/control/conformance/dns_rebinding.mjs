// Runs the official MCP conformance suite's dns-rebinding-protection scenario
// against the screen-tools endpoint on 127.0.0.1:<port>. The suite sends no
// token, so it talks to a loopback proxy that adds "Authorization: Bearer
// <token>" and passes every other header (Host and Origin included) and the
// body through unchanged. Exits with the suite's status.
// Usage: node dns_rebinding.mjs <port> <token>
import http from "node:http";
import { spawn } from "node:child_process";
import { fileURLToPath } from "node:url";

const [port, token] = process.argv.slice(2);

const proxy = http.createServer((request, response) => {
  const chunks = [];
  request.on("data", (chunk) => chunks.push(chunk));
  request.on("end", () => {
    const body = Buffer.concat(chunks);
    const headers = { ...request.headers, authorization: `Bearer ${token}`, "content-length": body.length };
    const forward = http.request(
      { host: "127.0.0.1", port: Number(port), method: request.method, path: request.url, headers, agent: false },
      (answer) => {
        response.writeHead(answer.statusCode, answer.headers);
        answer.pipe(response);
      });
    forward.on("error", (error) => {
      response.writeHead(502);
      response.end(String(error));
    });
    forward.end(body);
  });
});
await new Promise((resolve) => proxy.listen(0, "127.0.0.1", resolve));

const cli = fileURLToPath(new URL("./node_modules/@modelcontextprotocol/conformance/dist/index.js", import.meta.url));
const suite = spawn(process.execPath,
                    [cli, "server", "--url", `http://127.0.0.1:${proxy.address().port}/mcp`,
                     "--scenario", "dns-rebinding-protection"],
                    { stdio: "inherit" });
const status = await new Promise((resolve) => suite.on("exit", (code) => resolve(code ?? 1)));
proxy.close();
process.exit(status);
