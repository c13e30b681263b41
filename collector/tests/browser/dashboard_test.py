#!/usr/bin/env python3
"""The dashboard in a real browser: Debian's chromium, headless, driven over
the DevTools protocol (its pipe transport, so no port is opened for it).

Starts the dashboard site (virtual terminals + the collector's HTTP server),
signs in with the token, checks the terminals are shown, clicks Lock on a
terminal and confirms, checks through the library that the terminal is
locked, pushes a user's photo and checks the terminal stored it, and saves a
screenshot. Every request the page makes must go to the collector itself.

usage: dashboard_test.py SITE_PROGRAM SCREENSHOT.png
"""
import base64
import fcntl
import json
import os
import select
import shutil
import subprocess
import sys
import tempfile
import time

DEADLINE = time.monotonic() + 90


def fail(message):
    print("FAIL: " + message, file=sys.stderr)
    sys.exit(1)


def find_chromium():
    for name in ("chromium", "chromium-browser", "google-chrome"):
        path = shutil.which(name)
        if path:
            return path
    fail("no chromium on PATH (apt-get install chromium)")


class DevTools:
    """A DevTools-protocol client over --remote-debugging-pipe: JSON messages
    ended by NUL, browser reads fd 3 and writes fd 4."""

    def __init__(self, chromium, profile):
        to_browser_r, self.to_browser = os.pipe()
        self.from_browser, from_browser_w = os.pipe()
        # The browser's ends move above 10 first, so that putting them on 3
        # and 4 in the child never overwrites one with the other.
        high = []
        for fd in (to_browser_r, from_browser_w):
            high.append(fcntl.fcntl(fd, fcntl.F_DUPFD_CLOEXEC, 10))
            os.close(fd)
        to_browser_r, from_browser_w = high

        def child_fds():
            os.dup2(to_browser_r, 3)
            os.dup2(from_browser_w, 4)

        args = [chromium, "--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                "--disable-background-networking", "--disable-component-update", "--disable-sync",
                "--disable-extensions", "--disable-default-apps", "--no-default-browser-check",
                "--user-data-dir=" + profile, "--remote-debugging-pipe", "--window-size=1400,1100",
                "about:blank"]
        # Chromium's sandbox cannot start as root; anyone else keeps it.
        if os.geteuid() == 0:
            args.insert(1, "--no-sandbox")
        self.proc = subprocess.Popen(args, preexec_fn=child_fds, close_fds=False,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(to_browser_r)
        os.close(from_browser_w)
        self.buffer = b""
        self.next_id = 0
        self.events = []

    def _read_message(self):
        while b"\0" not in self.buffer:
            left = DEADLINE - time.monotonic()
            if left <= 0:
                fail("the browser did not answer in time")
            ready, _, _ = select.select([self.from_browser], [], [], left)
            if not ready:
                continue
            chunk = os.read(self.from_browser, 1 << 20)
            if not chunk:
                fail("the browser closed its pipe")
            self.buffer += chunk
        raw, self.buffer = self.buffer.split(b"\0", 1)
        return json.loads(raw)

    def call(self, method, session=None, **params):
        self.next_id += 1
        message = {"id": self.next_id, "method": method, "params": params}
        if session:
            message["sessionId"] = session
        os.write(self.to_browser, json.dumps(message).encode() + b"\0")
        while True:
            m = self._read_message()
            if m.get("id") == self.next_id:
                if "error" in m:
                    fail(method + ": " + json.dumps(m["error"]))
                return m.get("result", {})
            self.events.append(m)

    def close(self):
        try:
            self.call("Browser.close")
        except SystemExit:
            pass
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()


class Page:
    def __init__(self, devtools, session):
        self.dt = devtools
        self.session = session

    def call(self, method, **params):
        return self.dt.call(method, self.session, **params)

    def eval(self, expression):
        r = self.call("Runtime.evaluate", expression=expression, returnByValue=True, awaitPromise=True)
        if "exceptionDetails" in r:
            fail("page script failed: " + json.dumps(r["exceptionDetails"])[:500])
        return r["result"].get("value")

    def wait_for(self, expression, what, seconds=20):
        until = time.monotonic() + seconds
        while time.monotonic() < until:
            if self.eval(expression):
                return
            time.sleep(0.1)
        fail("timed out waiting for " + what)

    def click(self, selector):
        """A real mouse click in the middle of the element."""
        box = self.eval("(() => { const e = document.querySelector(%s); if (!e) return null;"
                        " e.scrollIntoView({block: 'center'}); const r = e.getBoundingClientRect();"
                        " return [r.x + r.width / 2, r.y + r.height / 2]; })()" % json.dumps(selector))
        if not box:
            fail("nothing to click at " + selector)
        for kind in ("mouseMoved", "mousePressed", "mouseReleased"):
            self.call("Input.dispatchMouseEvent", type=kind, x=box[0], y=box[1], button="left", clickCount=1)


class Site:
    def __init__(self, program):
        self.proc = subprocess.Popen([program], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline()
        if not line:
            fail("the dashboard site did not start")
        self.info = json.loads(line)

    def ask(self, command):
        self.proc.stdin.write(command + "\n")
        self.proc.stdin.flush()
        return self.proc.stdout.readline().strip()

    def close(self):
        try:
            self.proc.stdin.write("quit\n")
            self.proc.stdin.flush()
            self.proc.wait(timeout=15)
        except (BrokenPipeError, subprocess.TimeoutExpired):
            self.proc.kill()


def main():
    if len(sys.argv) != 3:
        fail(__doc__)
    program, screenshot = sys.argv[1], sys.argv[2]
    chromium = find_chromium()
    site = Site(program)
    base = site.info["url"]
    with open(site.info["token_file"]) as f:
        token = f.read().strip()
    profile = tempfile.mkdtemp(prefix="tessel-chromium-")
    upload_dir = tempfile.mkdtemp(prefix="tessel-upload-")
    dt = DevTools(chromium, profile)
    try:
        targets = dt.call("Target.getTargets")["targetInfos"]
        page_target = next(t for t in targets if t["type"] == "page")
        session = dt.call("Target.attachToTarget", targetId=page_target["targetId"], flatten=True)["sessionId"]
        page = Page(dt, session)
        page.call("Page.enable")
        page.call("Runtime.enable")
        page.call("Network.enable")
        page.call("Page.navigate", url=base)

        # Signing in: the page without a session is the sign-in form.
        page.wait_for("document.getElementById('token') !== null", "the sign-in form")
        page.click("#token")
        page.call("Input.insertText", text=token)
        page.click("button[type=submit]")
        page.wait_for("document.querySelectorAll('#terminals tbody tr').length === 2", "two terminals in the table")
        page.wait_for("[...document.querySelectorAll('#terminals tbody td.online')].length === 2",
                      "both terminals online")
        names = page.eval("[...document.querySelectorAll('#terminals tbody tr')].map(r => r.children[1].textContent)")
        if names != ["Front door", "Gate 1"]:
            fail("terminal names shown: %r" % names)
        page.wait_for("document.querySelectorAll('#records tbody tr').length >= 4", "the recent punches")
        page.wait_for("[...document.querySelectorAll('#gallery img')].filter(i => i.complete && i.naturalWidth > 0)"
                      ".length === 2", "two frames in the gallery", 30)

        # Lock, with its confirmation; cancelling first changes nothing.
        if site.ask("lock 1001") != "0":
            fail("terminal 1001 was locked before the click")
        page.click("tr[data-dev-id='1001'] button[data-action='lock']")
        page.wait_for("document.getElementById('confirm').open", "the confirmation dialog")
        page.click("#confirm-cancel")
        page.wait_for("!document.getElementById('confirm').open", "the dialog to close")
        time.sleep(0.3)
        if site.ask("lock 1001") != "0":
            fail("a cancelled lock locked the terminal")
        page.click("tr[data-dev-id='1001'] button[data-action='lock']")
        page.wait_for("document.getElementById('confirm').open", "the confirmation dialog")
        page.click("#confirm-ok")
        until = time.monotonic() + 10
        while site.ask("lock 1001") != "1":
            if time.monotonic() > until:
                fail("the terminal did not lock after the confirmed click")
            time.sleep(0.1)
        page.wait_for("document.querySelector(\"tr[data-dev-id='1001'] .lock-state\").textContent === 'locked'",
                      "the table to show the lock")

        # A photo of user 2345 pushed to terminal 1002.
        photo = os.path.join(upload_dir, "2345.jpg")
        content = bytes((i * 7 + 3) % 256 for i in range(4000))
        with open(photo, "wb") as f:
            f.write(content)
        page.eval("document.getElementById('upload-terminal').value = '1002';"
                  "document.getElementById('upload-kind').value = 'photo';"
                  "document.getElementById('upload-user').value = '2345'; true")
        doc = page.call("DOM.getDocument")
        node = page.call("DOM.querySelector", nodeId=doc["root"]["nodeId"], selector="#upload-file")["nodeId"]
        page.call("DOM.setFileInputFiles", nodeId=node, files=[photo])
        page.click("#upload-button")
        page.wait_for("document.getElementById('confirm').open", "the upload's confirmation")
        page.click("#confirm-ok")
        page.wait_for("[...document.querySelectorAll('#jobs .job-state')].some(e => e.textContent === 'done')",
                      "the upload to finish")
        stored = site.ask("photo 1002 2345")
        if stored != str(len(content)):
            fail("the terminal holds %s bytes of the photo, not %d" % (stored, len(content)))
        progress = page.eval("document.querySelector('#jobs progress').value")
        if progress != len(content):
            fail("the progress bar shows %r" % progress)

        page.eval("document.getElementById('toast').classList.remove('shown'); true")
        time.sleep(0.4)
        shot = page.call("Page.captureScreenshot", format="png", captureBeyondViewport=True)
        with open(screenshot, "wb") as f:
            f.write(base64.b64decode(shot["data"]))

        # Nothing came from anywhere but the collector.
        for e in dt.events:
            if e.get("method") == "Network.requestWillBeSent":
                url = e["params"]["request"]["url"]
                if not (url.startswith(base) or url.startswith("data:") or url.startswith("blob:")):
                    fail("the page fetched " + url)
        print("dashboard test passed; screenshot in " + screenshot)
    finally:
        dt.close()
        site.close()
        shutil.rmtree(profile, ignore_errors=True)
        shutil.rmtree(upload_dir, ignore_errors=True)


if __name__ == "__main__":
    main()
