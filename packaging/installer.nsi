; The Windows installer: per user, no administrator rights. It puts the program and its page in
; the user's programs folder, a Start-menu entry, a "start when I sign in" entry (on by default)
; and an uninstaller in the user's Apps list. The configuration (%APPDATA%\Ovenna) and the cache
; (%LOCALAPPDATA%\Ovenna) belong to the user and are never touched.
; makensis -DVERSION=0.1.0 -DPROGRAM=path\to\ovenna-local-streamer.exe -DWEB=path\to\web
;          -DOUTFILE=setup.exe installer.nsi  (scripts/package.sh gives these)
Target amd64-unicode
ManifestDPIAware true
RequestExecutionLevel user
SetCompressor /SOLID lzma

!define NAME "Ovenna Local Streamer"
!define EXE "ovenna-local-streamer.exe"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\OvennaLocalStreamer"
!define RUN_KEY "Software\Microsoft\Windows\CurrentVersion\Run"

Name "${NAME}"
OutFile "${OUTFILE}"
InstallDir "$LOCALAPPDATA\Programs\${NAME}"
InstallDirRegKey HKCU "${UNINSTALL_KEY}" "InstallLocation"
VIProductVersion "${VERSION}.0"
VIAddVersionKey "ProductName" "${NAME}"
VIAddVersionKey "ProductVersion" "${VERSION}"
VIAddVersionKey "FileDescription" "${NAME} installer"
VIAddVersionKey "FileVersion" "${VERSION}"
VIAddVersionKey "LegalCopyright" "the Ovenna Local Streamer developers"

!include "MUI2.nsh"
!define MUI_FINISHPAGE_RUN "$INSTDIR\${EXE}"
!define MUI_FINISHPAGE_RUN_TEXT "Start ${NAME} now"
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_COMPONENTS
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "English"

; Stops every running copy of the program and waits until its file may be replaced. A copy that
; cannot be stopped ends the run before anything was changed, with the reason, so an
; installation is either complete or untouched. $0 is the message's verb ("installed" or
; "removed"). A silent run writes the reason to its exit code (2) alone.
!macro StopRunningProgram un
Function ${un}StopRunningProgram
  Pop $0
  IfFileExists "$INSTDIR\${EXE}" 0 done
  nsExec::Exec '"$SYSDIR\taskkill.exe" /F /IM "${EXE}"'
  Pop $1
  StrCpy $2 0
  retry:
    ClearErrors
    FileOpen $3 "$INSTDIR\${EXE}" a
    IfErrors 0 writable
    IntOp $2 $2 + 1
    IntCmp $2 50 0 0 gave_up
    Sleep 200
    Goto retry
  writable:
    FileClose $3
    Goto done
  gave_up:
    MessageBox MB_ICONSTOP|MB_OK "${NAME} is running and could not be stopped, so it was not $0. Close it (Ctrl+C in its window) and try again." /SD IDOK
    SetErrorLevel 2
    Quit
  done:
FunctionEnd
!macroend
!insertmacro StopRunningProgram ""
!insertmacro StopRunningProgram "un."

Section "${NAME}" SecProgram
  SectionIn RO
  SetShellVarContext current
  Push "installed"
  Call StopRunningProgram
  SetOutPath "$INSTDIR"
  ; A page left by an older version may hold files this one no longer has.
  RMDir /r "$INSTDIR\web"
  File "/oname=${EXE}" "${PROGRAM}"
  SetOutPath "$INSTDIR\web"
  File /r "${WEB}\*.*"
  SetOutPath "$INSTDIR"
  WriteUninstaller "$INSTDIR\uninstall.exe"
  CreateShortcut "$SMPROGRAMS\${NAME}.lnk" "$INSTDIR\${EXE}" "" "$INSTDIR\${EXE}" 0
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "${NAME}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "the Ovenna Local Streamer developers"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\${EXE}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
  ; Without a sign-in entry chosen this time, none is left from an earlier installation.
  DeleteRegValue HKCU "${RUN_KEY}" "${NAME}"
SectionEnd

; At sign-in the service starts in a minimised console, without opening the browser.
Section "Start when I sign in" SecSignIn
  WriteRegStr HKCU "${RUN_KEY}" "${NAME}" '"$SYSDIR\cmd.exe" /d /c "set OVENNA_NO_BROWSER=1&& start "${NAME}" /min "$INSTDIR\${EXE}""'
SectionEnd

Section "Uninstall"
  SetShellVarContext current
  Push "removed"
  Call un.StopRunningProgram
  DeleteRegValue HKCU "${RUN_KEY}" "${NAME}"
  Delete "$SMPROGRAMS\${NAME}.lnk"
  Delete "$INSTDIR\${EXE}"
  RMDir /r "$INSTDIR\web"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"
SectionEnd
