// A scripted ACP agent built from the official SDK, for the agent-session
// tests. Started as `node scripted.mjs '<config JSON>'`:
//   log      file that receives one JSON line {method, params} per request or
//            notification the agent receives
//   image    advertise image prompt blocks
//   session  members added to every session/new reply (modes, configOptions)
//   refuse   methods answered with the error -32000 "refused"
//
// The text of a prompt's first block is its script: a JSON list of steps
// (anything else is said back as one chunk). Steps:
//   {"say": text}            an agent_message_chunk
//   {"update": object}       a session/update with that update
//   {"ask": params}          session/request_permission with {toolCall, options};
//                            then says "<toolCallId>: <optionId or cancelled>"
//   {"ask_all": [params]}    the same for several requests sent together
//   {"until_cancel": true}   waits for session/cancel
//   {"sleep": ms}
//   {"echo": true}           says the prompt blocks as JSON
//   {"exit": status}         exits at once
//   {"hang": true}           never answers the prompt
//   {"stop": reason}         answers the prompt with that stop reason (default end_turn)
import { appendFileSync } from "node:fs";
import { Readable, Writable } from "node:stream";
import * as acp from "@agentclientprotocol/sdk";

const { agent, methods, ndJsonStream, RequestError, PROTOCOL_VERSION } = acp;
const config = JSON.parse(process.argv[2] ?? "{}");

let sessions = 0;
let cancelled = false;
let onCancel = () => {};

function log(method, params) {
  if (config.log) appendFileSync(config.log, `${JSON.stringify({ method, params })}\n`);
}

function refuseIfAsked(method) {
  if ((config.refuse ?? []).includes(method)) throw new RequestError(-32000, "refused");
}

async function ask(client, sessionId, params) {
  const answer = await client.request(methods.client.session.requestPermission, { sessionId, ...params });
  const outcome = answer.outcome.outcome === "selected" ? answer.outcome.optionId : "cancelled";
  return `${params.toolCall.toolCallId}: ${outcome}`;
}

function script(prompt) {
  const text = prompt[0]?.text ?? "";
  try {
    const steps = JSON.parse(text);
    if (Array.isArray(steps)) return steps;
  } catch {}
  return [{ say: text }];
}

const app = agent({ name: "nimbrel-scripted-peer" })
  .onRequest(methods.agent.initialize, async ({ params }) => {
    log("initialize", params);
    return {
      protocolVersion: PROTOCOL_VERSION,
      agentCapabilities: { promptCapabilities: { image: config.image === true } },
      authMethods: [],
    };
  })
  .onRequest(methods.agent.session.new, async ({ params }) => {
    log("session/new", params);
    refuseIfAsked("session/new");
    sessions += 1;
    return { sessionId: `s${sessions}`, ...(config.session ?? {}) };
  })
  .onRequest(methods.agent.session.setMode, async ({ params }) => {
    log("session/set_mode", params);
    refuseIfAsked("session/set_mode");
    return {};
  })
  .onRequest(methods.agent.session.setConfigOption, async ({ params }) => {
    log("session/set_config_option", params);
    refuseIfAsked("session/set_config_option");
    return { configOptions: config.session?.configOptions ?? [] };
  })
  .onRequest("session/set_model", (params) => params, async ({ params }) => {
    log("session/set_model", params);
    refuseIfAsked("session/set_model");
    return {};
  })
  .onNotification(methods.agent.session.cancel, async ({ params }) => {
    log("session/cancel", params);
    cancelled = true;
    onCancel();
  })
  .onRequest(methods.agent.session.prompt, async ({ params, client }) => {
    log("session/prompt", params);
    cancelled = false;
    const sessionId = params.sessionId;
    const say = (text) =>
      client.notify(methods.client.session.update, {
        sessionId,
        update: { sessionUpdate: "agent_message_chunk", content: { type: "text", text } },
      });
    for (const step of script(params.prompt)) {
      if ("say" in step) await say(step.say);
      if ("update" in step) await client.notify(methods.client.session.update, { sessionId, update: step.update });
      if ("ask" in step) await say(await ask(client, sessionId, step.ask));
      if ("ask_all" in step) {
        const answers = await Promise.all(step.ask_all.map((p) => ask(client, sessionId, p)));
        for (const answer of answers) await say(answer);
      }
      if ("until_cancel" in step && !cancelled) await new Promise((resolve) => (onCancel = resolve));
      if ("sleep" in step) await new Promise((resolve) => setTimeout(resolve, step.sleep));
      if ("echo" in step) await say(JSON.stringify(params.prompt));
      if ("exit" in step) process.exit(step.exit);
      if ("hang" in step) return new Promise(() => {});
      if ("stop" in step) return { stopReason: step.stop };
    }
    return { stopReason: "end_turn" };
  });

const stream = ndJsonStream(Writable.toWeb(process.stdout), Readable.toWeb(process.stdin));
const connection = app.connect(stream);
await connection.closed;
