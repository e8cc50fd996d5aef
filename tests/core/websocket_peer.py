"""An independent WebSocket peer for the codec's tests, built on the websockets library.

    websocket_peer.py client PORT      connects to ws://127.0.0.1:PORT/ and runs a short exchange
    websocket_peer.py server PORTFILE  serves one connection, echoing, and writes its port first

Both print one line at the end and exit 0 when the other side behaved; any surprise raises.
"""
import asyncio
import os
import sys

import websockets


async def run_client(port):
    async with websockets.connect(f"ws://127.0.0.1:{port}/chat", subprotocols=["other.v1", "chat.v1"],
                                  max_size=1 << 20, compression=None) as ws:
        assert ws.subprotocol == "chat.v1", ws.subprotocol
        await ws.send("h\u00e9llo")
        assert await ws.recv() == "echo:h\u00e9llo"
        blob = bytes(range(256)) * 300
        await ws.send(blob)
        assert await ws.recv() == blob
        await ws.send(["frag", "ment", "\u00e9d"])
        assert await ws.recv() == "echo:fragment\u00e9d"
        pong = await ws.ping(b"beat")
        await asyncio.wait_for(pong, 5)
        await ws.close(code=1000, reason="done")
        assert ws.close_code == 1000, ws.close_code
    print("client ok")


async def run_server(port_file):
    closed = asyncio.get_running_loop().create_future()

    async def echo(ws):
        try:
            async for message in ws:
                await ws.send("echo:" + message if isinstance(message, str) else message)
        finally:
            closed.set_result((ws.close_code, ws.close_reason))

    async with websockets.serve(echo, "127.0.0.1", 0, subprotocols=["chat.v1"], max_size=1 << 20,
                                compression=None) as server:
        port = server.sockets[0].getsockname()[1]
        with open(port_file + ".tmp", "w") as f:
            f.write(str(port))
        os.rename(port_file + ".tmp", port_file)
        code, reason = await asyncio.wait_for(closed, 20)
    print(f"server closed {code} {reason}")


if __name__ == "__main__":
    if sys.argv[1] == "client":
        asyncio.run(run_client(int(sys.argv[2])))
    else:
        asyncio.run(run_server(sys.argv[2]))
