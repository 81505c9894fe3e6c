// A small ACP agent built from the official SDK. The agents tests start it
// as a child and talk to it over its standard input and output.
//
// session/prompt sends two message chunks, then asks the client for
// permission and reads a file through it; the prompt's reply carries what
// the client answered to both under _meta. session/set_mode fails with an
// error that has data.details. "stderr: <text>" as the prompt's text writes
// the text to standard error and exits with status 3.
import { Readable, Writable } from "node:stream";
import * as acp from "@agentclientprotocol/sdk";

const { agent, methods, ndJsonStream, RequestError, PROTOCOL_VERSION } = acp;

let sessions = 0;

const app = agent({ name: "nimbrel-test-peer" })
  .onRequest(methods.agent.initialize, async () => ({
    protocolVersion: PROTOCOL_VERSION,
    agentCapabilities: { loadSession: false },
    authMethods: [],
  }))
  .onRequest(methods.agent.session.new, async ({ params }) => {
    sessions += 1;
    return { sessionId: `peer-${sessions}`, _meta: { cwd: params.cwd } };
  })
  .onRequest(methods.agent.session.setMode, async () => {
    throw new RequestError(-32000, "mode refused", { details: "only default" });
  })
  .onRequest(methods.agent.session.prompt, async ({ params, client }) => {
    const text = params.prompt.map((block) => block.text ?? "").join("");
    if (text.startsWith("stderr: ")) {
      process.stderr.write(`${text.slice(8)}\n   \n`);
      setTimeout(() => process.exit(3), 50);
      return new Promise(() => {});
    }
    for (const chunk of ["Hello", ", world"]) {
      await client.notify(methods.client.session.update, {
        sessionId: params.sessionId,
        update: { sessionUpdate: "agent_message_chunk", content: { type: "text", text: chunk } },
      });
    }
    const permission = await client.request(methods.client.session.requestPermission, {
      sessionId: params.sessionId,
      toolCall: { toolCallId: "call-1", title: "Write a file", kind: "edit", status: "pending" },
      options: [
        { optionId: "allow", name: "Allow", kind: "allow_once" },
        { optionId: "deny", name: "Deny", kind: "reject_once" },
      ],
    });
    let readFile;
    try {
      await client.request("fs/read_text_file", { sessionId: params.sessionId, path: "/etc/hostname" });
      readFile = { ok: true };
    } catch (error) {
      readFile = { code: error.code, message: error.message };
    }
    return { stopReason: "end_turn", _meta: { permission, readFile } };
  });

const stream = ndJsonStream(Writable.toWeb(process.stdout), Readable.toWeb(process.stdin));
const connection = app.connect(stream);
await connection.closed;
