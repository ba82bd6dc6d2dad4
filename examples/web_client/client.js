// One browser player against the example server. Two worlds: `confirmed`
// holds the server's state at the last frame the server sent; `predicted` is
// that state replayed through the server's frames and then this player's own
// commands that the server has not confirmed yet. Every few frames the player
// acts and sees the result at once on `predicted`; the server's frames bring
// the other players' commands, and the replay corrects the prediction.
import { load } from "../../js/vorn.js";

const params = new URLSearchParams(location.search);
const SERVER = params.get("ws") ?? "ws://127.0.0.1:8765";
// Simulated network delay each way, in milliseconds.
const LATENCY = Number(params.get("latency") ?? "0");
// How many frames ahead of the server the player's commands are aimed.
const LEAD = Number(params.get("lead") ?? "4");

const report = { checked: 0, mismatches: [], corrections: 0, confirmedFrame: 0, confirmedHash: null, error: null };
window.clientReport = report;
const $ = (id) => document.getElementById(id);

const vorn = await load(fetch(new URL("../../js/vorn.wasm", import.meta.url)));
const socket = new WebSocket(SERVER);
const delayed = (body) => (LATENCY > 0 ? setTimeout(body, LATENCY) : body());

let game = null; // the welcome: world id, ruleset, players, comparison key
let confirmed = null;
let predicted = null;
let localFrame = 0;
let seq = 0;
const pending = []; // own commands not yet seen in a server frame: {frame, command}
const predictedHashes = new Map(); // frame -> hash of the first prediction of that frame

function frameInput(extra) {
  return JSON.stringify({ worldId: game.worldId, ruleset: game.ruleset, playerEntities: game.playerEntities, ...extra });
}

// Replays from the confirmed state: the server's frames are in `confirmed`
// already, so only this player's unconfirmed commands remain, each at its
// frame or the first frame after the confirmed one.
function repredict() {
  predicted?.free();
  predicted = confirmed.copy();
  if (localFrame <= report.confirmedFrame) return;
  const byFrame = {};
  for (const { frame, command } of pending) {
    const at = Math.max(frame, report.confirmedFrame + 1);
    (byFrame[at] ??= []).push(command);
  }
  predicted.reconcileFrames(frameInput({ toFrame: localFrame, commandsByFrame: byFrame }));
}

function ownTick() {
  localFrame++;
  const commands = [];
  if (localFrame % 3 === 0) {
    seq++;
    const command = { playerId: game.player, seq, actionId: seq % 5 === 0 ? "rest" : "strike", targetId: "orc" };
    pending.push({ frame: localFrame, command });
    commands.push(command);
    const message = JSON.stringify({ type: "command", frame: localFrame, command });
    delayed(() => socket.readyState === WebSocket.OPEN && socket.send(message));
  }
  predicted.tickFrame(frameInput({ frameNumber: localFrame, commands }));
  if (!predictedHashes.has(localFrame)) predictedHashes.set(localFrame, predicted.stateHash(game.comparisonKey));
  $("local").textContent = localFrame;
  $("hp").textContent = JSON.parse(predicted.stateJson()).entities.hero.properties.hp;
}

function onFrame(message) {
  // The server's frame n, with every command it resolved: the confirmed world
  // replays exactly that frame.
  const n = message.frame;
  confirmed.reconcileFrames(frameInput({ toFrame: n, commandsByFrame: { [n]: message.commands } }));
  report.confirmedFrame = n;
  report.confirmedHash = confirmed.stateHash(game.comparisonKey);
  report.checked++;
  if (report.confirmedHash !== message.hash) report.mismatches.push(n);
  const guess = predictedHashes.get(n);
  if (guess !== undefined && guess !== report.confirmedHash) report.corrections++;
  predictedHashes.delete(n);
  const seen = new Set(message.commands.filter((c) => c.playerId === game.player).map((c) => c.seq));
  for (let i = pending.length - 1; i >= 0; i--) if (seen.has(pending[i].command.seq)) pending.splice(i, 1);
  repredict();
  $("confirmed").textContent = n;
  $("checked").textContent = report.checked;
  $("mismatches").textContent = report.mismatches.length;
  $("corrections").textContent = report.corrections;
}

function onWelcome(message) {
  game = message;
  confirmed = new vorn.World(message.state);
  report.confirmedFrame = message.frame;
  localFrame = message.frame + LEAD;
  predicted = confirmed.copy();
  // Frames up to the lead have no own commands yet.
  predicted.reconcileFrames(frameInput({ toFrame: localFrame, commandsByFrame: {} }));
  setInterval(() => {
    try {
      ownTick();
    } catch (error) {
      report.error = String(error);
    }
  }, message.frameMs);
  $("status").textContent = `playing ${game.player} in ${game.worldId}, ${LATENCY} ms each way`;
}

socket.addEventListener("message", (event) =>
  delayed(() => {
    try {
      const message = JSON.parse(event.data);
      if (message.type === "welcome") onWelcome(message);
      else if (message.type === "frame" && game !== null) onFrame(message);
    } catch (error) {
      report.error = String(error && error.stack ? error.stack : error);
    }
  }),
);
socket.addEventListener("close", () => ($("status").textContent = "the server closed the connection"));
