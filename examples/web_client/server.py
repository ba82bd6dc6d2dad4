"""A real-time server for the client-prediction example: one resident world at
20 Hz, two scripted players, and one browser player over a WebSocket.

Each frame it resolves the commands that arrived for it, signs the frame's
event into its chain (with a signing key the clients never see), and sends
every client the frame's commands and the world's state hash under a
*comparison* key: a random key made for this session and handed to clients,
so they can check that their replayed state is the server's. It is never the
signing key. Everything listens on 127.0.0.1 only.

    python examples/web_client/server.py            # then open the printed page URL
    python examples/web_client/server.py --frames 400 --port 0

It prints "frame N HASH" per frame; it stops after --frames frames.
"""

from __future__ import annotations

import argparse
import asyncio
import functools
import http.server
import json
import os
import secrets
import threading
from pathlib import Path
from typing import Any

from websockets.asyncio.server import ServerConnection, serve as serve_websockets
from websockets.exceptions import ConnectionClosed

import vorn_engine_native as vorn

ROOT = Path(__file__).resolve().parent.parent.parent
WORLD_ID = "web-client-demo"
FRAME_SECONDS = 0.05
GENESIS = "0" * 64

RULESET = {
    "strike": {"kind": "mutations", "mutations": [
        {"type": "sub_prop", "target": "target", "property": "hp", "value": {"type": "dice", "equation": "1d4"}}]},
    "rest": {"kind": "mutations", "mutations": [
        {"type": "add_prop", "target": "actor", "property": "hp", "value": {"type": "dice", "equation": "1d6"}}]},
    "step": {"kind": "mutations", "mutations": [
        {"type": "add_prop", "target": "actor", "property": "x", "value": {"type": "literal", "value": 1}}]},
}
PLAYERS = {"p-web": "hero", "p-bot1": "orc", "p-bot2": "wolf"}
INITIAL = {"frame": 0, "entities": {
    "hero": {"properties": {"hp": 500, "x": 0}, "tags": ["pc"]},
    "orc": {"properties": {"hp": 500, "x": 0}, "tags": ["enemy"]},
    "wolf": {"properties": {"hp": 500, "x": 0}, "tags": ["enemy"]},
}}


def bot_commands(frame: int) -> list[dict[str, Any]]:
    """The scripted players: the orc strikes the hero every 4th frame, the wolf
    rests every 7th and steps otherwise every 3rd."""
    commands: list[dict[str, Any]] = []
    if frame % 4 == 0:
        commands.append({"playerId": "p-bot1", "seq": frame, "actionId": "strike", "targetId": "hero"})
    if frame % 7 == 0:
        commands.append({"playerId": "p-bot2", "seq": frame, "actionId": "rest"})
    elif frame % 3 == 0:
        commands.append({"playerId": "p-bot2", "seq": frame, "actionId": "step"})
    return commands


class Game:
    def __init__(self) -> None:
        self.world = vorn.World(json.dumps(INITIAL))
        self.frame = 0
        # The chain's signing key stays here; clients get the comparison key only.
        self.signing_key = secrets.token_bytes(32)
        self.comparison_key = secrets.token_hex(16)
        self.head = GENESIS
        self.pending: dict[int, list[dict[str, Any]]] = {}
        self.clients: set[ServerConnection] = set()

    def welcome(self) -> dict[str, Any]:
        return {"type": "welcome", "worldId": WORLD_ID, "state": self.world.state_json(), "frame": self.frame,
                "ruleset": RULESET, "playerEntities": PLAYERS, "player": "p-web",
                "comparisonKey": self.comparison_key, "frameMs": int(FRAME_SECONDS * 1000)}

    def receive(self, message: dict[str, Any]) -> None:
        command = message.get("command")
        if not isinstance(command, dict) or command.get("playerId") != "p-web":
            return  # a client speaks for its own player only
        wanted = message.get("frame")
        # A late command lands in the next frame; the clients learn where from the frame message.
        frame = max(wanted if isinstance(wanted, int) else 0, self.frame + 1)
        self.pending.setdefault(frame, []).append(command)

    def tick(self) -> dict[str, Any]:
        self.frame += 1
        commands = bot_commands(self.frame) + self.pending.pop(self.frame, [])
        result = json.loads(self.world.tick_frame(json.dumps({
            "worldId": WORLD_ID, "frameNumber": self.frame, "commands": commands, "ruleset": RULESET,
            "playerEntities": PLAYERS})))
        self.head = vorn.sign_record(self.signing_key, self.frame, "FrameResolved",
                                     json.dumps(result["event"]), self.head)
        state_hash = self.world.state_hash(self.comparison_key)
        print(f"frame {self.frame} {state_hash}", flush=True)
        return {"type": "frame", "frame": self.frame, "commands": commands, "hash": state_hash}


async def serve(port: int, http_port: int | None, frames: int) -> None:
    game = Game()

    async def handler(connection: ServerConnection) -> None:
        # The snapshot and the joining happen between two frames, so the
        # client's first frame message is the one after its state.
        welcome = json.dumps(game.welcome())
        game.clients.add(connection)
        await connection.send(welcome)
        try:
            async for text in connection:
                try:
                    message = json.loads(text)
                    if isinstance(message, dict):
                        game.receive(message)
                except (ValueError, TypeError):
                    continue
        finally:
            game.clients.discard(connection)

    async with serve_websockets(handler, "127.0.0.1", port, max_size=1 << 16) as server:
        bound = next(iter(server.sockets)).getsockname()[1]
        static: http.server.ThreadingHTTPServer | None = None
        if http_port is not None:
            static = http.server.ThreadingHTTPServer(
                ("127.0.0.1", http_port), functools.partial(http.server.SimpleHTTPRequestHandler, directory=str(ROOT)))
            threading.Thread(target=static.serve_forever, daemon=True).start()
            print(f"page http://127.0.0.1:{static.server_address[1]}/examples/web_client/"
                  f"?ws=ws://127.0.0.1:{bound}", flush=True)
        print(f"listening {bound}", flush=True)
        loop = asyncio.get_running_loop()
        start = loop.time()
        for n in range(1, frames + 1):
            await asyncio.sleep(max(0.0, start + n * FRAME_SECONDS - loop.time()))
            message = json.dumps(game.tick())
            for client in list(game.clients):
                try:
                    await client.send(message)
                except ConnectionClosed:
                    game.clients.discard(client)
        if static is not None:
            static.shutdown()
            static.server_close()


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--port", type=int, default=8765, help="WebSocket port on 127.0.0.1 (0: any free one)")
    parser.add_argument("--http-port", type=int, default=8766, help="port of the page; -1 to serve no page")
    parser.add_argument("--frames", type=int, default=2400, help="frames to run before stopping")
    args = parser.parse_args()
    asyncio.run(serve(args.port, None if args.http_port < 0 else args.http_port, args.frames))


if __name__ == "__main__":
    os.environ.setdefault("PYTHONUNBUFFERED", "1")
    main()
