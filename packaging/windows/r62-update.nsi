; The Windows installer, 64-bit: the program's folder under Program Files, a Start-menu
; entry, and an uninstaller listed in Add/Remove Programs. /S installs and uninstalls
; silently. scripts/build-windows.sh builds it:
;   makensis -DVERSION=<x.y.z> -DSTAGE=<staged folder> -DFILES=<file list .nsh>
;            -DOUTFILE=<setup .exe> r62-update.nsi
; The file list defines R62_INSTALL_FILES and R62_DELETE_FILES from what was staged, so
; the uninstaller deletes what the installer put there and nothing else.
Unicode true
Target amd64-unicode
SetCompressor /SOLID lzma

!include "MUI2.nsh"
!include "FileFunc.nsh"
!include "${FILES}"

!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\r62-update"
!define SHORTCUT "$SMPROGRAMS\r62-update.lnk"
; The Start-menu entry opens the window's program when there is one.
!if /FileExists "${STAGE}/r62-update-window.exe"
  !define START_PROGRAM "r62-update-window.exe"
!else
  !define START_PROGRAM "r62-update.exe"
!endif

Name "r62-update ${VERSION}"
OutFile "${OUTFILE}"
InstallDir "$PROGRAMFILES64\r62-update"
; A second installation goes where the first one is, unless /D= says otherwise (the
; installer is a 64-bit program: it reads the 64-bit registry).
InstallDirRegKey HKLM "${UNINSTALL_KEY}" "InstallLocation"
RequestExecutionLevel admin
ShowInstDetails show
ShowUninstDetails show

VIProductVersion "${VERSION}.0"
VIAddVersionKey /LANG=1033 "ProductName" "r62-update"
VIAddVersionKey /LANG=1033 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=1033 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=1033 "FileDescription" "r62-update ${VERSION} setup"
VIAddVersionKey /LANG=1033 "LegalCopyright" "2026 r62-update maintainers"

!define MUI_ABORTWARNING
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "English"

; "/D=C:\a b\c" in quotes, as a command line made from a list of arguments has it when the
; folder holds a space: NSIS itself takes /D= only unquoted, as the last thing on the line,
; and would install into the default folder.
Function ReadQuotedFolder
  StrLen $R2 $CMDLINE
  StrCpy $R0 0
  find:
    IntCmp $R0 $R2 done 0 done
    StrCpy $R1 $CMDLINE 4 $R0
    StrCmp $R1 '"/D=' found
    IntOp $R0 $R0 + 1
    Goto find
  found:
    IntOp $R0 $R0 + 4
    StrCpy $R3 $R0
  close:
    IntCmp $R3 $R2 done 0 done
    StrCpy $R1 $CMDLINE 1 $R3
    StrCmp $R1 '"' closed
    IntOp $R3 $R3 + 1
    Goto close
  closed:
    IntOp $R3 $R3 - $R0
    StrCpy $R1 $CMDLINE $R3 $R0
    StrCmp $R1 "" done
    StrCpy $INSTDIR $R1
  done:
FunctionEnd

Function .onInit
  SetRegView 64
  ; For every user: the Start-menu entry goes with the program under Program Files.
  SetShellVarContext all
  Call ReadQuotedFolder
FunctionEnd

Section "r62-update"
  ; The outermost folder this installation makes ("" when the folder was there), so that
  ; uninstalling takes away the folders it made, when they are empty.
  StrCpy $R0 "$INSTDIR"
  StrCpy $R1 ""
  made:
    IfFileExists "$R0\*.*" made_done
    StrCpy $R1 "$R0"
    ${GetParent} "$R0" $R0
    StrCmp $R0 "" made_done made
  made_done:
  !insertmacro R62_INSTALL_FILES
  SetOutPath "$INSTDIR"
  WriteUninstaller "$INSTDIR\uninstall.exe"
  CreateShortCut "${SHORTCUT}" "$INSTDIR\${START_PROGRAM}" "" "$INSTDIR\${START_PROGRAM}" 0

  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "r62-update"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "Publisher" "r62-update maintainers"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\${START_PROGRAM}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "MadeFolder" "$R1"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "EstimatedSize" $0
SectionEnd

Function un.onInit
  SetRegView 64
  SetShellVarContext all
FunctionEnd

Section "Uninstall"
  Delete "${SHORTCUT}"
  !insertmacro R62_DELETE_FILES
  Delete "$INSTDIR\uninstall.exe"
  ; Left when the user put files of their own there.
  RMDir "$INSTDIR"
  ; The folders above it that the installation made, up to the outermost, when empty.
  ReadRegStr $R1 HKLM "${UNINSTALL_KEY}" "MadeFolder"
  StrCpy $R0 "$INSTDIR"
  StrCmp $R1 "" parents_done
  parents:
    StrCmp $R0 $R1 parents_done
    ${GetParent} "$R0" $R0
    StrCmp $R0 "" parents_done
    RMDir "$R0"
    Goto parents
  parents_done:
  DeleteRegKey HKLM "${UNINSTALL_KEY}"
  ; This runs from the system's copy of the uninstaller, in a folder of its own under
  ; %TEMP% that a running program cannot remove: a hidden command removes it once this
  ; copy has ended (two seconds on), only when it is that folder.
  StrLen $R2 "$TEMP\~nsu"
  StrCpy $R3 "$EXEDIR" $R2
  StrCmp $R3 "$TEMP\~nsu" 0 temp_done
  StrCmp "$EXEDIR" "$INSTDIR" temp_done
  ; Started from outside it: a process's current folder cannot be removed either.
  SetOutPath "$TEMP"
  ExecShell "open" "$SYSDIR\cmd.exe" '/c ping -n 3 127.0.0.1 >nul & rd /s /q "$EXEDIR"' SW_HIDE
  temp_done:
SectionEnd
