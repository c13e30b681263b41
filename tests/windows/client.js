// A scripting client of NUV_link_api: creates the automation object by its
// name and calls its methods by name, as any script host does.
//   cscript //nologo client.js smoke
//   cscript //nologo client.js terminal SERVER_IP SERVER_PORT KEY DEV_IP DEV_PORT
var failures = 0;

function check(what, got, want) {
    var ok = typeof want === "function" ? want(got) : got === want;
    WScript.Echo((ok ? "ok   " : "FAIL ") + what + " = " + got);
    if (!ok) failures++;
}

var args = WScript.Arguments;
var mode = args.length > 0 ? args(0) : "smoke";
var api;
try {
    api = new ActiveXObject("NUV_link_api.Vanto_API");
} catch (e) {
    WScript.Echo("FAIL cannot create NUV_link_api.Vanto_API: " + e.message);
    WScript.Quit(2);
}

if (mode === "smoke") {
    // dev_id 0 never names a terminal: every device operation answers -1.
    check("disconnect_dev(0)", api.disconnect_dev(0), -1);
    check("lock_dev(0, 1, 100)", api.lock_dev(0, 1, 100), -1);
    check("send_cmd(0, ...)", api.send_cmd(0, "beep", 100), -1);
} else if (mode === "terminal") {
    var server_ip = args(1), server_port = parseInt(args(2), 10), key = args(3);
    var dev_ip = args(4), dev_port = parseInt(args(5), 10);
    check("init", api.init(server_ip, server_port, key), 0);
    var dev = api.connect_dev(dev_ip, dev_port, 3000);
    check("connect_dev", dev, function (v) { return v > 0; });
    check("send_cmd", api.send_cmd(dev, "beep", 3000), 0);
    check("search_go", api.search_go(500), function (v) { return v >= 1; });
    check("lock_dev(1)", api.lock_dev(dev, 1, 3000), 0);
    check("lock_dev(0)", api.lock_dev(dev, 0, 3000), 0);
    check("disconnect_dev", api.disconnect_dev(dev), 0);
} else {
    WScript.Echo("unknown mode " + mode);
    WScript.Quit(2);
}
WScript.Quit(failures === 0 ? 0 : 1);
