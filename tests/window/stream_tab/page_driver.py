"""Drives the browser client page in headless Chromium through the DevTools protocol.

Usage: page_driver.py PAGE_URL PEER PORT SCREENSHOT_PNG
Loads the page from the station's bridge while the window holds a connection with PEER
on PORT, waits for hello and status, finds that connection's station and port in the
boxes, closes it, connects again with the boxes as they are, waits for the other
station's bytes, sends a line, closes, aborts with no connection, and checks that a page
of another origin cannot open the WebSocket. Only
127.0.0.1 is contacted. Exit status 0 means every expectation held; the reason of a
failure goes to stderr.
"""
import asyncio
import base64
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import urllib.request

import websockets

FLAGS = ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
         "--disable-background-networking", "--disable-component-update", "--disable-sync",
         "--window-size=800,900"]


class Page:
    def __init__(self, ws):
        self.ws = ws
        self.next_id = 0

    async def call(self, method, **params):
        self.next_id += 1
        my_id = self.next_id
        await self.ws.send(json.dumps({"id": my_id, "method": method, "params": params}))
        while True:
            msg = json.loads(await self.ws.recv())
            if msg.get("id") == my_id:
                if "error" in msg:
                    raise RuntimeError(f"{method}: {msg['error']}")
                return msg.get("result", {})

    async def js(self, expr):
        r = await self.call("Runtime.evaluate", expression=expr, returnByValue=True)
        return r.get("result", {}).get("value")

    async def wait_for(self, expr, what, timeout=60):
        end = time.time() + timeout
        while time.time() < end:
            if await self.js(expr):
                return
            await asyncio.sleep(0.1)
        state = await self.js("document.body ? document.body.innerText : ''")
        raise AssertionError(f"timed out waiting for {what}; the page shows:\n{state}")


def text_of(element_id):
    return f"((document.getElementById({json.dumps(element_id)}) || {{}}).textContent || '')"


def count_of(element_id, text):
    return f"{text_of(element_id)}.split({json.dumps(text)}).length - 1"


async def drive(url, peer, peer_port, shot, port):
    with urllib.request.urlopen(f"http://127.0.0.1:{port}/json/list", timeout=10) as r:
        targets = json.load(r)
    target = next(t for t in targets if t.get("type") == "page")
    async with websockets.connect(target["webSocketDebuggerUrl"], max_size=None, compression=None) as ws:
        page = Page(ws)
        await page.call("Page.enable")
        await page.call("Page.navigate", url=url)
        await page.wait_for(f"{text_of('state')}.includes('ZELVO 3.6.3 at AB1CD')", "hello")
        await page.wait_for(f"{text_of('link')}.startsWith('Radio link: ')", "status")

        # The boxes show the window's connection.
        await page.wait_for(f"{text_of('state')}.includes('connected with {peer} port {peer_port}')",
                            "the window's connection")
        boxes = await page.js("[document.getElementById('peer').value, document.getElementById('port').value]")
        if boxes != [peer, str(peer_port)]:
            raise AssertionError(f"the boxes show {boxes}, not the connection's station and port")
        await page.js("document.getElementById('close').click(); true")
        await page.wait_for(f"{count_of('events', f'Closed ({peer}).')} >= 1", "the window's connection closed", 180)

        # Connect again with the boxes untouched: the same station and port.
        await page.js("document.getElementById('connect').click(); true")
        await page.wait_for(f"{text_of('events')}.includes('Connecting to {peer} on port {peer_port}')", "connecting")
        await page.wait_for(f"{text_of('events')}.includes('Connected with {peer}')", "open", 120)
        await page.wait_for(f"{text_of('stream')}.includes('<b>from the other station</b>')",
                            "the other station's bytes", 120)
        # Stream bytes are text: nothing they hold became markup.
        if await page.js("document.querySelectorAll('#stream b').length") != 0:
            raise AssertionError("stream bytes were drawn as HTML")
        await page.js("document.getElementById('out').value = 'typed in the page';"
                      "document.getElementById('send').click(); true")
        shot_data = await page.call("Page.captureScreenshot", format="png")
        with open(shot, "wb") as f:
            f.write(base64.b64decode(shot_data["data"]))

        await page.wait_for(f"{text_of('link')}.includes('connected: bytes flow both ways')", "link up")
        # The station acts once the typed line is on its way; then close.
        await asyncio.sleep(1.0)
        await page.js("document.getElementById('close').click(); true")
        await page.wait_for(f"{count_of('events', f'Closed ({peer}).')} >= 2", "closed", 180)
        await page.js("document.getElementById('abort').click(); true")
        await page.wait_for(f"{text_of('events')}.includes('Closed: no connection.')", "abort without a connection")

        # A page of another origin may not open the station's WebSocket.
        ws_url = url.replace("http://", "ws://").rstrip("/") + "/ws"
        foreign = ("<script>window.result='pending';const w=new WebSocket(" + json.dumps(ws_url) +
                   ");w.onopen=()=>window.result='opened';w.onerror=()=>window.result='refused';"
                   "w.onclose=()=>{if(window.result==='pending')window.result='refused'};</script>")
        await page.call("Page.navigate", url="data:text/html," + foreign)
        await page.wait_for("window.result && window.result !== 'pending'", "the foreign page's WebSocket")
        result = await page.js("window.result")
        if result != "refused":
            raise AssertionError(f"a page of another origin got its WebSocket: {result}")


def main():
    url, peer, peer_port, shot = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
    browser = shutil.which("chromium") or "/usr/bin/chromium"
    profile = tempfile.mkdtemp(prefix="zelvo_chromium_")
    proc = subprocess.Popen([browser, *FLAGS, f"--user-data-dir={profile}", "--remote-debugging-address=127.0.0.1",
                             "--remote-debugging-port=0", "about:blank"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        port_file = os.path.join(profile, "DevToolsActivePort")
        end = time.time() + 60
        while not os.path.exists(port_file) and time.time() < end:
            time.sleep(0.1)
        with open(port_file) as f:
            port = int(f.readline())
        asyncio.run(asyncio.wait_for(drive(url, peer, peer_port, shot, port), 600))
    finally:
        proc.terminate()
        try:
            proc.wait(10)
        except subprocess.TimeoutExpired:
            proc.kill()
        shutil.rmtree(profile, ignore_errors=True)


if __name__ == "__main__":
    try:
        main()
    except Exception as e:  # the test shows the reason
        print(f"page_driver: {type(e).__name__}: {e}", file=sys.stderr)
        sys.exit(1)
