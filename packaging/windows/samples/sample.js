// NUV link from JScript: connect a terminal, send it a command, lock and
// unlock it, set its clock, disconnect. Run with the 32-bit script host:
//   %SystemRoot%\SysWOW64\cscript //nologo sample.js SERVER_IP SERVER_PORT KEY_FILE DEV_IP [DEV_PORT]
// KEY_FILE holds the link key (32 hexadecimal digits). Keys are not written
// into scripts or given on the command line.
// Methods with [out] parameters (get_online, get_record, ...) need a typed
// client; see README.txt.
var args = WScript.Arguments;
if (args.length < 4) {
    WScript.Echo("usage: sample.js SERVER_IP SERVER_PORT KEY_FILE DEV_IP [DEV_PORT]");
    WScript.Quit(2);
}
var serverIp = args(0), serverPort = parseInt(args(1), 10), keyFile = args(2), devIp = args(3);
var devPort = args.length > 4 ? parseInt(args(4), 10) : 3350;

function readKey(path) {
    var fso = new ActiveXObject("Scripting.FileSystemObject");
    var stream = fso.OpenTextFile(path, 1);
    var text = stream.ReadAll();
    stream.Close();
    return text.replace(/\s+/g, "");
}

var failures = 0;
function step(what, result, ok) {
    var good = ok(result);
    WScript.Echo((good ? "ok   " : "FAIL ") + what + " -> " + result);
    if (!good) failures++;
    return result;
}
function zero(v) { return v === 0; }

var api = new ActiveXObject("NUV_link_api.Vanto_API");
step("init", api.init(serverIp, serverPort, readKey(keyFile)), zero);
var dev = step("connect_dev " + devIp, api.connect_dev(devIp, devPort, 3000), function (v) { return v > 0; });
if (dev > 0) {
    step("send_cmd beep", api.send_cmd(dev, "beep", 3000), zero);
    step("lock_dev 1", api.lock_dev(dev, 1, 3000), zero);
    step("lock_dev 0", api.lock_dev(dev, 0, 3000), zero);
    var now = new Date();
    function two(n) { return (n < 10 ? "0" : "") + n; }
    var stamp = now.getFullYear() + "-" + two(now.getMonth() + 1) + "-" + two(now.getDate()) + " " +
        two(now.getHours()) + ":" + two(now.getMinutes()) + ":" + two(now.getSeconds());
    step("set_datatime " + stamp, api.set_datatime(dev, stamp, 3000), zero);
    step("disconnect_dev", api.disconnect_dev(dev), zero);
}
WScript.Quit(failures === 0 ? 0 : 1);
