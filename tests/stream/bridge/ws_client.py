"""A real WebSocket client against the bridge's browser port.

Usage: ws_client.py PORT MODE. MODE "exchange" sends text and binary messages, pings
and closes, expecting the test to echo stream bytes back and to answer each control
message with an event {"type": "echo", "got": <control>}. MODE "foreign" opens the
WebSocket from another site's page and expects the bridge to refuse it.
Exit status 0 means every expectation held.
"""
import asyncio
import json
import sys

import websockets


async def exchange(port):
    uri = f"ws://127.0.0.1:{port}/ws"
    async with websockets.connect(uri, origin=f"http://127.0.0.1:{port}", compression=None) as ws:
        await ws.send(b"\x00\x01binary\xff")
        assert await ws.recv() == b"\x00\x01binary\xff"
        big = bytes(range(256)) * 1000
        await ws.send(big)
        assert await ws.recv() == big
        control = {"type": "connect", "call": "N0CALL", "note": "caf\u00e9"}
        await ws.send(json.dumps(control))
        event = json.loads(await ws.recv())
        assert event == {"type": "echo", "got": control}, event
        pong = await ws.ping(b"hello")
        await asyncio.wait_for(pong, 5)
        await ws.close(1000, "done")
        assert ws.close_code == 1000, ws.close_code


async def foreign(port):
    uri = f"ws://127.0.0.1:{port}/ws"
    try:
        async with websockets.connect(uri, origin="http://evil.example"):
            pass
    except websockets.exceptions.InvalidStatusCode as e:
        assert e.status_code == 403, e.status_code
        return
    raise AssertionError("a foreign page was let in")


def main():
    port, mode = int(sys.argv[1]), sys.argv[2]
    asyncio.run(asyncio.wait_for({"exchange": exchange, "foreign": foreign}[mode](port), 20))


if __name__ == "__main__":
    main()
