@echo off
rem Registers the automation class NUV_link_api.Vanto_API and its type
rem library, from this folder. Run as administrator. The DLL is 32-bit: on
rem 64-bit Windows the 32-bit regsvr32 (in SysWOW64) registers it.
setlocal
set regsvr=%SystemRoot%\System32\regsvr32.exe
if exist "%SystemRoot%\SysWOW64\regsvr32.exe" set regsvr=%SystemRoot%\SysWOW64\regsvr32.exe
"%regsvr%" /s "%~dp0NUV_link_api.dll"
if errorlevel 1 (
  echo registration of "%~dp0NUV_link_api.dll" failed
  exit /b 1
)
echo registered "%~dp0NUV_link_api.dll"
exit /b 0
