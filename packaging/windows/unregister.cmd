@echo off
rem Removes the registration that register.cmd made. Run as administrator.
setlocal
set regsvr=%SystemRoot%\System32\regsvr32.exe
if exist "%SystemRoot%\SysWOW64\regsvr32.exe" set regsvr=%SystemRoot%\SysWOW64\regsvr32.exe
"%regsvr%" /s /u "%~dp0NUV_link_api.dll"
if errorlevel 1 (
  echo unregistration of "%~dp0NUV_link_api.dll" did not finish: a key of the class holds
  echo another program's subkey, which is left in place; remove it and run this again
  exit /b 1
)
echo unregistered "%~dp0NUV_link_api.dll"
exit /b 0
