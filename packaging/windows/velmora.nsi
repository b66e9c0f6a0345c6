; The Windows installer: velmorad.exe in Program Files, registered as the service velmorad (not
; started), a first config.ini in ProgramData\Velmora (kept on uninstall with the line's records
; beside it), Start-menu entries for the README and for velmorad in a console.
; makensis -DVERSION=x.y -DBIN=<folder of velmorad.exe> -DCONFIG=<config.ini in GB18030, CR LF>
;          -DREADME=<README.md> -DOUTFILE=<setup.exe> velmora.nsi
Unicode true
Target amd64-unicode
SetCompressor /SOLID lzma
RequestExecutionLevel admin

Name "Velmora ${VERSION}"
OutFile "${OUTFILE}"
InstallDir "$PROGRAMFILES64\Velmora"

!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Velmora"

Page directory
Page instfiles
UninstPage uninstConfirm
UninstPage instfiles

Section "Velmora"
  SetShellVarContext all
  SetRegView 64
  SetOutPath "$INSTDIR"
  File "${BIN}/velmorad.exe"
  File "/oname=README.md" "${README}"
  WriteUninstaller "$INSTDIR\uninstall.exe"

  ; The operator's settings win over the sample: an update never overwrites them.
  SetOutPath "$APPDATA\Velmora"
  SetOverwrite off
  File "/oname=config.ini" "${CONFIG}"
  SetOverwrite on

  CreateDirectory "$SMPROGRAMS\Velmora"
  CreateShortcut "$SMPROGRAMS\Velmora\Velmora README.lnk" "$INSTDIR\README.md"
  ; Started in the folder of the line's settings and records, as velmorad expects.
  SetOutPath "$APPDATA\Velmora"
  CreateShortcut "$SMPROGRAMS\Velmora\velmorad.lnk" "$INSTDIR\velmorad.exe" '--dir "$APPDATA\Velmora"'

  ; Registered to start with the system, not started: the port in config.ini is to be set first.
  ; An update finds it registered already, which is as good.
  ExecWait '"$INSTDIR\velmorad.exe" --dir "$APPDATA\Velmora" --install-service'

  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "Velmora"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "Publisher" "Velmora"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1
SectionEnd

Section "Uninstall"
  SetShellVarContext all
  SetRegView 64
  ExecWait '"$INSTDIR\velmorad.exe" --remove-service'
  Delete "$INSTDIR\velmorad.exe"
  Delete "$INSTDIR\README.md"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
  Delete "$SMPROGRAMS\Velmora\Velmora README.lnk"
  Delete "$SMPROGRAMS\Velmora\velmorad.lnk"
  RMDir "$SMPROGRAMS\Velmora"
  DeleteRegKey HKLM "${UNINSTALL_KEY}"
  ; $APPDATA\Velmora stays: config.ini, History.csv and Alarms.csv are the plant's, not the program's.
SectionEnd
