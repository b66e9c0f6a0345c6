; The Windows installer: the window velmora.exe with the Qt it runs on, and velmorad.exe, in Program
; Files; velmorad registered as the service velmorad (not started), a first config.ini in
; ProgramData\Velmora (kept on uninstall with the line's records beside it); Start-menu entries for
; the window, the README and velmorad in a console.
; makensis -DVERSION=x.y -DBIN=<folder of velmora.exe, velmorad.exe and the Qt beside them>
;          -DCONFIG=<config.ini in GB18030, CR LF>
;          -DREADME=<README.md> -DOUTFILE=<setup.exe> velmora.nsi
Unicode true
Target amd64-unicode
SetCompressor /SOLID lzma
RequestExecutionLevel admin

Name "Velmora ${VERSION}"
OutFile "${OUTFILE}"
InstallDir "$PROGRAMFILES64\Velmora"

!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Velmora"

; The window and what it runs on, as the build lays it out beside velmora.exe, without what only the
; tests use (the offscreen platform, Qt's test library): each file through the macro `Each`.
!macro WindowFiles Each
  !insertmacro ${Each} . velmora.exe
  !insertmacro ${Each} . qt.conf
  !insertmacro ${Each} . Qt6Core.dll
  !insertmacro ${Each} . Qt6Gui.dll
  !insertmacro ${Each} . Qt6Widgets.dll
  !insertmacro ${Each} . Qt6Charts.dll
  !insertmacro ${Each} . Qt6PrintSupport.dll
  !insertmacro ${Each} . libgcc_s_seh-1.dll
  !insertmacro ${Each} . libstdc++-6.dll
  !insertmacro ${Each} . libwinpthread-1.dll
  !insertmacro ${Each} platforms qwindows.dll
  !insertmacro ${Each} styles qwindowsvistastyle.dll
  !insertmacro ${Each} translations qtbase_zh_CN.qm
!macroend
!macro InstallFile Folder Name
  SetOutPath "$INSTDIR\${Folder}"
  File "${BIN}/${Folder}/${Name}"
!macroend
!macro DeleteFile Folder Name
  Delete "$INSTDIR\${Folder}\${Name}"
!macroend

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
  !insertmacro WindowFiles InstallFile
  SetOutPath "$INSTDIR"
  WriteUninstaller "$INSTDIR\uninstall.exe"

  ; The operator's settings win over the sample: an update never overwrites them.
  SetOutPath "$APPDATA\Velmora"
  SetOverwrite off
  File "/oname=config.ini" "${CONFIG}"
  SetOverwrite on

  CreateDirectory "$SMPROGRAMS\Velmora"
  ; The window works in a folder of the operator's own, made on the first start: config.ini and
  ; History.csv live in the working folder. Each user's folder, so cmd finds it when the entry is
  ; started, minimised for the moment it takes.
  CreateShortcut "$SMPROGRAMS\Velmora\Velmora.lnk" "$SYSDIR\cmd.exe" \
    '/c if not exist "%USERPROFILE%\Velmora" mkdir "%USERPROFILE%\Velmora" & cd /d "%USERPROFILE%\Velmora" & start "" "$INSTDIR\velmora.exe"' \
    "$INSTDIR\velmora.exe" 0 SW_SHOWMINIMIZED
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
  !insertmacro WindowFiles DeleteFile
  RMDir "$INSTDIR\platforms"
  RMDir "$INSTDIR\styles"
  RMDir "$INSTDIR\translations"
  Delete "$INSTDIR\README.md"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
  Delete "$SMPROGRAMS\Velmora\Velmora.lnk"
  Delete "$SMPROGRAMS\Velmora\Velmora README.lnk"
  Delete "$SMPROGRAMS\Velmora\velmorad.lnk"
  RMDir "$SMPROGRAMS\Velmora"
  DeleteRegKey HKLM "${UNINSTALL_KEY}"
  ; $APPDATA\Velmora and each user's Velmora folder stay: config.ini, History.csv and Alarms.csv are
  ; the plant's, not the program's.
SectionEnd
