' NUV link from VBScript: connect a terminal, send it a command, lock and
' unlock it, set its clock, disconnect. Run with the 32-bit script host:
'   %SystemRoot%\SysWOW64\cscript //nologo sample.vbs SERVER_IP SERVER_PORT KEY_FILE DEV_IP [DEV_PORT]
' KEY_FILE holds the link key (32 hexadecimal digits). Keys are not written
' into scripts or given on the command line.
' Methods with [out] parameters (get_online, get_record, ...) fail in VBScript
' with a type mismatch: they need a typed client; see README.txt.
Option Explicit

Dim args, serverIp, serverPort, keyFile, devIp, devPort, failures
Set args = WScript.Arguments
If args.Count < 4 Then
    WScript.Echo "usage: sample.vbs SERVER_IP SERVER_PORT KEY_FILE DEV_IP [DEV_PORT]"
    WScript.Quit 2
End If
serverIp = args(0)
serverPort = CLng(args(1))
keyFile = args(2)
devIp = args(3)
devPort = 3350
If args.Count > 4 Then devPort = CLng(args(4))
failures = 0

Function ReadKey(path)
    Dim fso, stream, text
    Set fso = CreateObject("Scripting.FileSystemObject")
    Set stream = fso.OpenTextFile(path, 1)
    text = stream.ReadAll()
    stream.Close
    text = Replace(Replace(Replace(Replace(text, vbCr, ""), vbLf, ""), " ", ""), vbTab, "")
    ReadKey = text
End Function

Sub Check(what, result, good)
    If good Then
        WScript.Echo "ok   " & what & " -> " & result
    Else
        WScript.Echo "FAIL " & what & " -> " & result
        failures = failures + 1
    End If
End Sub

Function Two(n)
    Two = Right("0" & n, 2)
End Function

Dim api, r, dev, stamp
Set api = CreateObject("NUV_link_api.Vanto_API")
r = api.init(serverIp, serverPort, ReadKey(keyFile))
Check "init", r, r = 0
dev = api.connect_dev(devIp, devPort, 3000)
Check "connect_dev " & devIp, dev, dev > 0
If dev > 0 Then
    r = api.send_cmd(dev, "beep", 3000)
    Check "send_cmd beep", r, r = 0
    r = api.lock_dev(dev, 1, 3000)
    Check "lock_dev 1", r, r = 0
    r = api.lock_dev(dev, 0, 3000)
    Check "lock_dev 0", r, r = 0
    stamp = Year(Now) & "-" & Two(Month(Now)) & "-" & Two(Day(Now)) & " " & _
        Two(Hour(Now)) & ":" & Two(Minute(Now)) & ":" & Two(Second(Now))
    r = api.set_datatime(dev, stamp, 3000)
    Check "set_datatime " & stamp, r, r = 0
    r = api.disconnect_dev(dev)
    Check "disconnect_dev", r, r = 0
End If
If failures = 0 Then WScript.Quit 0
WScript.Quit 1
