#!/usr/bin/python3
"""An independent WebSocket peer for the client's tests, on python3-websockets.

Prints "PORT <n>" once it listens on 127.0.0.1, then serves until killed.

  ws_peer.py [--cert CERT --key KEY]

Paths:
  /echo   echoes text and binary messages; the text "close:<code>" closes with that code; the
          text "ping" sends a ping and answers "pong:ok" once the client's pong arrived; the text
          "headers" answers the upgrade request's headers as JSON.
  /flux   a speech stream: counts binary frames and bytes; on {"type":"ForceEndTurn"} answers one
          ended turn whose transcript reports them ("frames=<n> bytes=<b> sizes=<first>,<last>");
          on {"type":"CloseStream"} closes with 1000.
"""
import argparse
import asyncio
import json
import ssl
import sys

import websockets


async def echo(ws):
    async for message in ws:
        if isinstance(message, str) and message.startswith("close:"):
            await ws.close(code=int(message[6:]), reason="asked")
            return
        if message == "ping":
            waiter = await ws.ping(b"peer")
            await asyncio.wait_for(waiter, 60)
            await ws.send("pong:ok")
            continue
        if message == "headers":
            await ws.send(json.dumps({k.lower(): v for k, v in ws.request_headers.raw_items()}))
            continue
        await ws.send(message)


async def flux(ws):
    sizes = []
    async for message in ws:
        if isinstance(message, bytes):
            sizes.append(len(message))
            continue
        kind = json.loads(message).get("type")
        if kind == "ForceEndTurn":
            text = "frames=%d bytes=%d sizes=%d,%d" % (len(sizes), sum(sizes), sizes[0] if sizes else 0,
                                                       sizes[-1] if sizes else 0)
            await ws.send(json.dumps({"type": "TurnInfo", "turn_index": 0, "transcript": text,
                                      "event": "EndOfTurn", "trigger": "manual"}))
        elif kind == "CloseStream":
            await ws.close(code=1000)
            return


async def handler(ws, path=None):
    path = ws.path.split("?")[0]
    if path == "/echo":
        await echo(ws)
    elif path.endswith("/v2/listen"):
        await flux(ws)
    else:
        await ws.close(code=1008, reason="unknown path")


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cert")
    parser.add_argument("--key")
    args = parser.parse_args()
    context = None
    if args.cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.cert, args.key)
    async with websockets.serve(handler, "127.0.0.1", 0, ssl=context, ping_interval=None) as server:
        port = server.sockets[0].getsockname()[1]
        print("PORT %d" % port, flush=True)
        await asyncio.Future()


if __name__ == "__main__":
    try:
        asyncio.run(main())
    except KeyboardInterrupt:
        sys.exit(0)
