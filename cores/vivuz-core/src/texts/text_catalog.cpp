/*
 * Looks up interface texts by key in ten languages, with English as the fallback. The wording is
 * kept in kRows; at compile time make_table turns each language column into a flat table of keys
 * and texts, and kTranslated tags the nine non-English tables with their language.
 * TextCatalog::text searches the table for active_ first, then the English one, and hands back the
 * key itself when neither has a text. active_kit_language stands apart from that lookup and reads
 * the language stored in the context's memory. The tables are constant, so lookups change no
 * shared state.
 */
#include "texts/text_catalog.hpp"

#include <array>

#include "toolkit/context.hpp"

namespace corvina::kit {

namespace {

// Sets the width of a Row and so the columns make_table can be asked for. Adding a language takes
// more than raising this: each row needs an eleventh text, a make_table<10>() table has to be
// built, and kTranslated needs an entry for it. Raising the number alone still compiles, with the
// new column empty in every row.
constexpr std::size_t kLanguages = 10;

// One row per key, its texts by KitLanguage value; every row is complete (an
// empty text would fall back to English).
struct Row {
  // Callers pass this name to TextCatalog::text, where it is matched byte for byte, so case and
  // dots count. It has to be unique in kRows: find stops at the first match, and a second row with
  // the same key would never be reached. The key can also end up on screen, since text returns it
  // when no wording is found.
  std::string_view key;
  // Position alone decides the language: 0 is English, 1 Simplified Chinese, 2 Traditional
  // Chinese, 3 Japanese, 4 Korean, 5 German, 6 French, 7 Spanish, 8 Brazilian Portuguese and 9
  // Russian. The compiler rejects an eleventh text but accepts nine, filling the end with an empty
  // one. Leaving out the Korean text, for example, would move German into slot 4 and each later
  // text one slot down: Korean would show German, German would show French, and Russian, with slot
  // 9 empty, would show English.
  std::array<std::string_view, kLanguages> texts;
};

// Names in braces, such as {count} or {product}, are returned as they stand; the lookup fills
// nothing in. Their order may differ between languages, but the names must match across a row. The
// endings .one, .few, .many and .other are ordinary parts of a key, and the caller picks among
// them: in Russian, 3 takes the .few form команды and 5 the .many form команд. Keys follow
// meaning, not English wording: menu.play and transport.play are both "Play" in English but
// "Spielen" and "Abspielen" in German, so merging them would lose a distinction.
constexpr Row kRows[] = {
    {"window.close",
     {"Close", "关闭", "關閉", "閉じる", "닫기", "Schließen", "Fermer", "Cerrar", "Fechar", "Закрыть"}},
    {"window.minimize",
     {"Minimize", "最小化", "最小化", "最小化", "최소화", "Minimieren", "Réduire", "Minimizar", "Minimizar", "Свернуть"}},
    {"window.maximize",
     {"Maximize", "最大化", "最大化", "最大化", "최대화", "Maximieren", "Agrandir", "Maximizar", "Maximizar", "Развернуть"}},
    {"window.restore",
     {"Restore", "还原", "還原", "元に戻す", "복원", "Wiederherstellen", "Restaurer", "Restaurar", "Restaurar", "Восстановить"}},
    {"search.placeholder",
     {"Search…", "搜索…", "搜尋…", "検索…", "검색…", "Suchen…", "Rechercher…", "Buscar…", "Pesquisar…", "Поиск…"}},
    {"select.prompt",
     {"Select…", "请选择…", "請選擇…", "選択…", "선택…", "Auswählen…", "Sélectionner…", "Seleccionar…", "Selecionar…", "Выбрать…"}},
    {"select.empty",
     {"No matching options", "没有匹配的选项", "沒有符合的選項", "一致する選択肢がありません", "일치하는 항목이 없습니다", "Keine passenden Optionen", "Aucune option correspondante", "No hay opciones coincidentes", "Nenhuma opção correspondente", "Нет подходящих вариантов"}},
    {"search.clear",
     {"Clear search", "清除搜索", "清除搜尋", "検索をクリア", "검색 지우기", "Suche löschen", "Effacer la recherche", "Borrar búsqueda", "Limpar pesquisa", "Очистить поиск"}},
    {"password.show",
     {"Show password", "显示密码", "顯示密碼", "パスワードを表示", "비밀번호 표시", "Passwort anzeigen", "Afficher le mot de passe", "Mostrar contraseña", "Mostrar senha", "Показать пароль"}},
    {"password.hide",
     {"Hide password", "隐藏密码", "隱藏密碼", "パスワードを隠す", "비밀번호 숨기기", "Passwort verbergen", "Masquer le mot de passe", "Ocultar contraseña", "Ocultar senha", "Скрыть пароль"}},
    {"value.decrease",
     {"Decrease value", "减小数值", "減少數值", "値を下げる", "값 줄이기", "Wert verringern", "Diminuer la valeur", "Disminuir valor", "Diminuir valor", "Уменьшить значение"}},
    {"value.increase",
     {"Increase value", "增大数值", "增加數值", "値を上げる", "값 늘리기", "Wert erhöhen", "Augmenter la valeur", "Aumentar valor", "Aumentar valor", "Увеличить значение"}},
    {"value.edit_hint",
     {"Click the number to type a value. Drag to adjust, or hold Shift while dragging for finer control.", "点击数字可输入数值。拖动可调节，拖动时按住 Shift 可进行更精细的调节。", "點擊數字可輸入數值。拖曳可調整，拖曳時按住 Shift 可進行更精細的調整。", "数値をクリックすると値を入力できます。ドラッグで調整し、Shift を押しながらドラッグすると細かく調整できます。", "숫자를 클릭하면 값을 입력할 수 있습니다. 드래그하여 조정하고, Shift를 누른 채 드래그하면 더 세밀하게 조정할 수 있습니다.", "Klicken Sie auf die Zahl, um einen Wert einzugeben. Ziehen Sie zum Anpassen, oder halten Sie beim Ziehen die Umschalttaste gedrückt, um feiner zu regeln.", "Cliquez sur le nombre pour saisir une valeur. Faites glisser pour ajuster, ou maintenez Maj enfoncée pendant le glissement pour un réglage plus fin.", "Haz clic en el número para escribir un valor. Arrastra para ajustar, o mantén pulsada Mayús mientras arrastras para un control más fino.", "Clique no número para digitar um valor. Arraste para ajustar ou segure Shift enquanto arrasta para um controle mais fino.", "Щёлкните по числу, чтобы ввести значение. Перетаскивайте для настройки или удерживайте Shift при перетаскивании для более точной настройки."}},
    {"page.previous",
     {"Previous page", "上一页", "上一頁", "前のページ", "이전 페이지", "Vorherige Seite", "Page précédente", "Página anterior", "Página anterior", "Предыдущая страница"}},
    {"page.next",
     {"Next page", "下一页", "下一頁", "次のページ", "다음 페이지", "Nächste Seite", "Page suivante", "Página siguiente", "Próxima página", "Следующая страница"}},
    {"page.summary",
     {"{start}–{end} of {total}", "第 {start}–{end} 项，共 {total} 项", "第 {start}–{end} 項，共 {total} 項", "{start}–{end} 件目 / 全 {total} 件", "{start}–{end} / 전체 {total}개", "{start}–{end} von {total}", "{start}–{end} sur {total}", "{start}–{end} de {total}", "{start}–{end} de {total}", "{start}–{end} из {total}"}},
    {"page.empty",
     {"No items", "没有项目", "沒有項目", "項目がありません", "항목 없음", "Keine Einträge", "Aucun élément", "No hay elementos", "Nenhum item", "Нет элементов"}},
    {"notification.dismiss",
     {"Dismiss notification", "关闭通知", "關閉通知", "通知を閉じる", "알림 닫기", "Benachrichtigung schließen", "Fermer la notification", "Descartar notificación", "Dispensar notificação", "Закрыть уведомление"}},
    {"gain.input",
     {"IN dB", "输入 dB", "輸入 dB", "入力 dB", "입력 dB", "EIN dB", "ENTRÉE dB", "ENTRADA dB", "ENTRADA dB", "ВХОД дБ"}},
    {"gain.output",
     {"OUT dB", "输出 dB", "輸出 dB", "出力 dB", "출력 dB", "AUS dB", "SORTIE dB", "SALIDA dB", "SAÍDA dB", "ВЫХОД дБ"}},
    {"waveform.preview",
     {"Preview waveform", "波形预览", "波形預覽", "波形のプレビュー", "파형 미리보기", "Wellenform-Vorschau", "Aperçu de la forme d’onde", "Vista previa de la forma de onda", "Prévia da forma de onda", "Предпросмотр формы волны"}},
    {"action.cancel",
     {"Cancel", "取消", "取消", "キャンセル", "취소", "Abbrechen", "Annuler", "Cancelar", "Cancelar", "Отмена"}},
    {"action.save",
     {"Save", "保存", "儲存", "保存", "저장", "Speichern", "Enregistrer", "Guardar", "Salvar", "Сохранить"}},
    {"action.apply",
     {"Apply", "应用", "套用", "適用", "적용", "Übernehmen", "Appliquer", "Aplicar", "Aplicar", "Применить"}},
    {"action.reset",
     {"Reset", "重置", "重設", "リセット", "재설정", "Zurücksetzen", "Réinitialiser", "Restablecer", "Redefinir", "Сбросить"}},
    {"appearance.light",
     {"Light", "浅色", "淺色", "ライト", "라이트", "Hell", "Clair", "Claro", "Claro", "Светлая"}},
    {"appearance.dark",
     {"Dark", "深色", "深色", "ダーク", "다크", "Dunkel", "Sombre", "Oscuro", "Escuro", "Тёмная"}},
    {"appearance.system",
     {"System", "跟随系统", "跟隨系統", "システム", "시스템", "System", "Système", "Sistema", "Sistema", "Системная"}},
    {"density.compact",
     {"Compact", "紧凑", "緊湊", "コンパクト", "좁게", "Kompakt", "Compact", "Compacta", "Compacta", "Компактная"}},
    {"density.comfortable",
     {"Comfortable", "宽松", "寬鬆", "ゆったり", "넓게", "Komfortabel", "Confortable", "Cómoda", "Confortável", "Просторная"}},
    {"language.label",
     {"Language", "语言", "語言", "言語", "언어", "Sprache", "Langue", "Idioma", "Idioma", "Язык"}},
    {"action.retry",
     {"Retry", "重试", "重試", "再試行", "다시 시도", "Erneut versuchen", "Réessayer", "Reintentar", "Tentar novamente", "Повторить"}},
    {"action.copy",
     {"Copy", "复制", "複製", "コピー", "복사", "Kopieren", "Copier", "Copiar", "Copiar", "Копировать"}},
    {"bar.prompt",
     {"Printed bar number…", "乐谱上的小节号…", "樂譜上的小節號…", "楽譜上の小節番号…", "악보의 마디 번호…", "Gedruckte Taktnummer…", "Numéro de mesure imprimé…", "Número de compás impreso…", "Número do compasso impresso…", "Номер такта в нотах…"}},
    {"bar.empty",
     {"No bar with that number", "没有该编号的小节", "沒有該編號的小節", "その番号の小節はありません", "해당 번호의 마디가 없습니다", "Kein Takt mit dieser Nummer", "Aucune mesure portant ce numéro", "No hay ningún compás con ese número", "Nenhum compasso com esse número", "Такта с таким номером нет"}},
    {"bar.go",
     {"Go to bar", "转到小节", "跳至小節", "小節へ移動", "마디로 이동", "Zum Takt springen", "Aller à la mesure", "Ir al compás", "Ir para o compasso", "Перейти к такту"}},
    {"bar.pass",
     {"Pass {pass} of {count}", "第 {pass} 遍，共 {count} 遍", "第 {pass} 遍，共 {count} 遍", "{pass} 回目 / 全 {count} 回", "{pass}번째 / 총 {count}회", "Durchgang {pass} von {count}", "Passage {pass} sur {count}", "Pasada {pass} de {count}", "Passagem {pass} de {count}", "Проход {pass} из {count}"}},
    {"search.result.one",
     {"{count} result", "{count} 个结果", "{count} 個結果", "{count} 件の結果", "결과 {count}개", "{count} Ergebnis", "{count} résultat", "{count} resultado", "{count} resultado", "{count} результат"}},
    {"search.result.other",
     {"{count} results", "{count} 个结果", "{count} 個結果", "{count} 件の結果", "결과 {count}개", "{count} Ergebnisse", "{count} résultats", "{count} resultados", "{count} resultados", "Результатов: {count}"}},
    {"command.search",
     {"Search commands…", "搜索命令…", "搜尋命令…", "コマンドを検索…", "명령 검색…", "Befehle suchen…", "Rechercher des commandes…", "Buscar comandos…", "Pesquisar comandos…", "Поиск команд…"}},
    {"command.empty",
     {"No commands found", "未找到命令", "找不到命令", "コマンドが見つかりません", "명령을 찾을 수 없습니다", "Keine Befehle gefunden", "Aucune commande trouvée", "No se encontraron comandos", "Nenhum comando encontrado", "Команды не найдены"}},
    {"command.navigate",
     {"Navigate", "导航", "瀏覽", "移動", "이동", "Navigieren", "Naviguer", "Navegar", "Navegar", "Перейти"}},
    {"command.run",
     {"Run", "运行", "執行", "実行", "실행", "Ausführen", "Exécuter", "Ejecutar", "Executar", "Выполнить"}},
    {"command.count.one",
     {"{count} command", "{count} 个命令", "{count} 個命令", "{count} 件のコマンド", "명령 {count}개", "{count} Befehl", "{count} commande", "{count} comando", "{count} comando", "{count} команда"}},
    {"command.count.few",
     {"{count} commands", "{count} 个命令", "{count} 個命令", "{count} 件のコマンド", "명령 {count}개", "{count} Befehle", "{count} commandes", "{count} comandos", "{count} comandos", "{count} команды"}},
    {"command.count.many",
     {"{count} commands", "{count} 个命令", "{count} 個命令", "{count} 件のコマンド", "명령 {count}개", "{count} Befehle", "{count} commandes", "{count} comandos", "{count} comandos", "{count} команд"}},
    {"command.count.other",
     {"{count} commands", "{count} 个命令", "{count} 個命令", "{count} 件のコマンド", "명령 {count}개", "{count} Befehle", "{count} commandes", "{count} comandos", "{count} comandos", "{count} команды"}},
    {"keyboard.escape",
     {"Esc", "Esc", "Esc", "Esc", "Esc", "Esc", "Échap", "Esc", "Esc", "Esc"}},
    {"zoom.in",
     {"Zoom in", "放大", "放大", "拡大", "확대", "Vergrößern", "Zoom avant", "Acercar", "Aumentar zoom", "Увеличить"}},
    {"zoom.out",
     {"Zoom out", "缩小", "縮小", "縮小", "축소", "Verkleinern", "Zoom arrière", "Alejar", "Diminuir zoom", "Уменьшить"}},
    {"keyboard.space",
     {"Space", "空格", "空白鍵", "スペース", "스페이스", "Leertaste", "Espace", "Espacio", "Espaço", "Пробел"}},
    {"keyboard.enter",
     {"Enter", "回车", "Enter", "Enter", "Enter", "Eingabe", "Entrée", "Intro", "Enter", "Ввод"}},
    {"table.row",
     {"Row {number}", "第 {number} 行", "第 {number} 列", "{number} 行目", "{number}행", "Zeile {number}", "Ligne {number}", "Fila {number}", "Linha {number}", "Строка {number}"}},
    {"sparkline.label",
     {"Sparkline", "迷你走势图", "走勢小圖", "スパークライン", "스파크라인", "Sparkline", "Graphique sparkline", "Minigráfico", "Minigráfico", "Спарклайн"}},
    {"sparkline.summary",
     {"Latest: {latest}  (min {min} · max {max})", "最新：{latest}（最小 {min} · 最大 {max}）", "最新：{latest}（最小 {min} · 最大 {max}）", "最新: {latest}（最小 {min} · 最大 {max}）", "최신: {latest}  (최소 {min} · 최대 {max})", "Aktuell: {latest}  (min. {min} · max. {max})", "Dernière : {latest}  (min {min} · max {max})", "Último: {latest}  (mín. {min} · máx. {max})", "Último: {latest}  (mín. {min} · máx. {max})", "Последнее: {latest}  (мин. {min} · макс. {max})"}},
    {"settings.title",
     {"Settings", "设置", "設定", "設定", "설정", "Einstellungen", "Réglages", "Ajustes", "Configurações", "Настройки"}},
    {"settings.open",
     {"Settings…", "设置…", "設定…", "設定…", "설정…", "Einstellungen…", "Réglages…", "Ajustes…", "Configurações…", "Настройки…"}},
    {"appearance.label",
     {"Appearance", "外观", "外觀", "外観", "모양", "Erscheinungsbild", "Apparence", "Apariencia", "Aparência", "Оформление"}},
    {"appearance.system_hint",
     {"System follows your desktop appearance.", "“跟随系统”会与桌面外观保持一致。", "「跟隨系統」會與桌面外觀保持一致。", "「システム」はデスクトップの外観に従います。", "시스템은 데스크톱 모양을 따릅니다.", "„System“ folgt dem Erscheinungsbild Ihres Desktops.", "« Système » suit l’apparence de votre bureau.", "«Sistema» sigue la apariencia de tu escritorio.", "“Sistema” segue a aparência da sua área de trabalho.", "«Системная» следует оформлению вашего рабочего стола."}},
    {"menu.file",
     {"File", "文件", "檔案", "ファイル", "파일", "Datei", "Fichier", "Archivo", "Arquivo", "Файл"}},
    {"menu.edit",
     {"Edit", "编辑", "編輯", "編集", "편집", "Bearbeiten", "Édition", "Edición", "Editar", "Правка"}},
    {"menu.help",
     {"Help", "帮助", "說明", "ヘルプ", "도움말", "Hilfe", "Aide", "Ayuda", "Ajuda", "Справка"}},
    {"menu.play",
     {"Play", "演奏", "演奏", "演奏", "연주", "Spielen", "Jouer", "Tocar", "Tocar", "Игра"}},
    {"action.open",
     {"Open…", "打开…", "開啟…", "開く…", "열기…", "Öffnen…", "Ouvrir…", "Abrir…", "Abrir…", "Открыть…"}},
    {"action.quit",
     {"Quit", "退出", "結束", "終了", "종료", "Beenden", "Quitter", "Salir", "Sair", "Выйти"}},
    {"settings.remembered",
     {"{product} opens this way next time.", "{product} 下次启动时将保持此设置。", "{product} 下次啟動時將保持此設定。", "{product} は次回もこの設定で起動します。", "{product}은(는) 다음에도 이 설정으로 열립니다.", "{product} öffnet sich beim nächsten Mal so.", "{product} s’ouvrira ainsi la prochaine fois.", "{product} se abrirá así la próxima vez.", "O {product} abrirá assim na próxima vez.", "В следующий раз {product} откроется так же."}},
    {"settings.save_failed",
     {"This machine would not keep the choice, so {product} opens the way it did before.", "此计算机无法保存该选择，因此 {product} 将按之前的方式启动。", "此電腦無法保存該選擇，因此 {product} 將按之前的方式啟動。", "このコンピューターに選択を保存できなかったため、{product} は以前と同じ設定で起動します。", "이 컴퓨터에 선택을 저장할 수 없어 {product}은(는) 이전과 같은 방식으로 열립니다.", "Dieser Rechner konnte die Auswahl nicht speichern, daher öffnet sich {product} so wie zuvor.", "Cet ordinateur n’a pas pu conserver ce choix : {product} s’ouvrira donc comme avant.", "Este equipo no pudo guardar la elección, así que {product} se abrirá como antes.", "Este computador não conseguiu guardar a escolha, então o {product} abrirá como antes.", "Не удалось сохранить выбор на этом компьютере, поэтому {product} откроется как прежде."}},
    {"settings.preferences",
     {"Preferences…", "偏好设置…", "偏好設定…", "環境設定…", "환경설정…", "Einstellungen…", "Préférences…", "Preferencias…", "Preferências…", "Параметры…"}},
    {"action.choose_file",
     {"Choose a file", "选择文件", "選擇檔案", "ファイルを選択", "파일 선택", "Datei auswählen", "Choisir un fichier", "Elegir un archivo", "Escolher um arquivo", "Выбрать файл"}},
    {"action.start_empty",
     {"Start empty", "从空白开始", "從空白開始", "空の状態で開始", "빈 상태로 시작", "Leer beginnen", "Commencer à vide", "Empezar en blanco", "Começar vazio", "Начать с нуля"}},
    {"action.undo",
     {"Undo", "撤销", "復原", "元に戻す", "실행 취소", "Rückgängig", "Annuler", "Deshacer", "Desfazer", "Отменить"}},
    {"action.redo",
     {"Redo", "重做", "重做", "やり直す", "다시 실행", "Wiederholen", "Rétablir", "Rehacer", "Refazer", "Повторить"}},
    {"action.cut",
     {"Cut", "剪切", "剪下", "切り取り", "잘라내기", "Ausschneiden", "Couper", "Cortar", "Recortar", "Вырезать"}},
    {"action.duplicate",
     {"Duplicate", "创建副本", "製作副本", "複製", "복제", "Duplizieren", "Dupliquer", "Duplicar", "Duplicar", "Дублировать"}},
    {"about.title",
     {"About {product}", "关于 {product}", "關於 {product}", "{product} について", "{product} 정보", "Über {product}", "À propos de {product}", "Acerca de {product}", "Sobre o {product}", "О программе {product}"}},
    {"about.version",
     {"Version {version}", "版本 {version}", "版本 {version}", "バージョン {version}", "버전 {version}", "Version {version}", "Version {version}", "Versión {version}", "Versão {version}", "Версия {version}"}},
    {"about.notices",
     {"Third-party notices", "第三方声明", "第三方聲明", "サードパーティーの通知", "타사 고지 사항", "Hinweise zu Drittanbietern", "Mentions des tiers", "Avisos de terceros", "Avisos de terceiros", "Уведомления третьих сторон"}},
    {"transport.pause",
     {"Pause", "暂停", "暫停", "一時停止", "일시정지", "Pause", "Pause", "Pausa", "Pausar", "Пауза"}},
    {"transport.stop",
     {"Stop", "停止", "停止", "停止", "정지", "Stopp", "Arrêter", "Detener", "Parar", "Стоп"}},
    {"transport.replay",
     {"Play again", "再次播放", "再次播放", "もう一度再生", "다시 재생", "Erneut abspielen", "Rejouer", "Volver a reproducir", "Tocar novamente", "Воспроизвести снова"}},
    {"roll.select",
     {"Select", "选择", "選取", "選択", "선택", "Auswählen", "Sélection", "Seleccionar", "Selecionar", "Выбор"}},
    {"roll.draw",
     {"Draw", "绘制", "繪製", "描画", "그리기", "Zeichnen", "Dessin", "Dibujar", "Desenhar", "Рисование"}},
    {"roll.snap",
     {"Snap", "吸附", "貼齊", "スナップ", "스냅", "Raster", "Magnétisme", "Ajuste", "Ajuste", "Привязка"}},
    {"roll.fit",
     {"Time: Fit", "时间：适应", "時間：符合", "時間: フィット", "시간: 맞춤", "Zeit: Einpassen", "Temps : ajuster", "Tiempo: ajustar", "Tempo: ajustar", "Время: вписать"}},
    {"roll.beats",
     {"Beats", "拍", "拍", "拍", "박자", "Schläge", "Temps", "Pulsos", "Batidas", "Доли"}},
    {"roll.time",
     {"Time", "时间", "時間", "時間", "시간", "Zeit", "Durée", "Tiempo", "Tempo", "Время"}},
    {"roll.velocity",
     {"Velocity", "力度", "力度", "ベロシティ", "벨로시티", "Anschlagstärke", "Vélocité", "Velocidad", "Velocidade", "Сила нажатия"}},
    {"transport.play",
     {"Play", "播放", "播放", "再生", "재생", "Abspielen", "Lecture", "Reproducir", "Reproduzir", "Воспроизвести"}},
    {"transport.listen",
     {"Listen", "试听", "試聽", "試聴", "듣기", "Anhören", "Écouter", "Escuchar", "Ouvir", "Прослушать"}},
    {"transport.cancel_start",
     {"Cancel playback while the audio output opens (Space)", "在音频输出打开期间取消播放（空格）", "在音訊輸出開啟期間取消播放（空白鍵）", "オーディオ出力を開いている間に再生をキャンセル（スペース）", "오디오 출력이 열리는 동안 재생 취소 (스페이스)", "Wiedergabe abbrechen, während sich die Audioausgabe öffnet (Leertaste)", "Annuler la lecture pendant l’ouverture de la sortie audio (Espace)", "Cancelar la reproducción mientras se abre la salida de audio (Espacio)", "Cancelar a reprodução enquanto a saída de áudio abre (Espaço)", "Отменить воспроизведение, пока открывается аудиовыход (Пробел)"}},
    {"transport.starting",
     {"Starting...", "正在启动...", "正在啟動...", "開始しています...", "시작하는 중...", "Wird gestartet...", "Démarrage...", "Iniciando...", "Iniciando...", "Запуск..."}},
    {"transport.rewind",
     {"Rewind", "倒回", "倒轉", "巻き戻し", "되감기", "Zurückspulen", "Rembobiner", "Rebobinar", "Voltar", "Перемотать назад"}},
    {"transport.space",
     {"Play or pause (Space)", "播放或暂停（空格）", "播放或暫停（空白鍵）", "再生または一時停止（スペース）", "재생 또는 일시정지 (스페이스)", "Abspielen oder pausieren (Leertaste)", "Lecture ou pause (Espace)", "Reproducir o pausar (Espacio)", "Reproduzir ou pausar (Espaço)", "Воспроизведение или пауза (Пробел)"}},
    {"edit.keep",
     {"Keep editing", "继续编辑", "繼續編輯", "編集を続ける", "계속 편집", "Weiter bearbeiten", "Continuer la modification", "Seguir editando", "Continuar editando", "Продолжить редактирование"}},
    {"edit.save_continue",
     {"Save and continue", "保存并继续", "儲存並繼續", "保存して続行", "저장 후 계속", "Speichern und fortfahren", "Enregistrer et continuer", "Guardar y continuar", "Salvar e continuar", "Сохранить и продолжить"}},
    {"edit.discard",
     {"Discard edits", "放弃修改", "捨棄修改", "編集を破棄", "편집 내용 버리기", "Änderungen verwerfen", "Abandonner les modifications", "Descartar cambios", "Descartar edições", "Отменить изменения"}},
    {"edit.finishing",
     {"Finishing save", "正在完成保存", "正在完成儲存", "保存を完了しています", "저장을 마무리하는 중", "Speichern wird abgeschlossen", "Enregistrement en cours de finalisation", "Terminando de guardar", "Concluindo o salvamento", "Завершение сохранения"}},
    {"edit.wait_save",
     {"Wait for the save to finish, or return to the editor.", "请等待保存完成，或返回编辑器。", "請等待儲存完成，或返回編輯器。", "保存が完了するまで待つか、エディターに戻ってください。", "저장이 끝날 때까지 기다리거나 편집기로 돌아가세요.", "Warten Sie, bis das Speichern abgeschlossen ist, oder kehren Sie zum Editor zurück.", "Attendez la fin de l’enregistrement ou revenez à l’éditeur.", "Espera a que termine el guardado o vuelve al editor.", "Aguarde o salvamento terminar ou volte ao editor.", "Дождитесь окончания сохранения или вернитесь в редактор."}},
    {"file.all",
     {"All files", "所有文件", "所有檔案", "すべてのファイル", "모든 파일", "Alle Dateien", "Tous les fichiers", "Todos los archivos", "Todos os arquivos", "Все файлы"}},
    {"roll.tools",
     {"Select/Move notes or Draw notes directly on the grid", "选择/移动音符，或直接在网格上绘制音符", "選取/移動音符，或直接在網格上繪製音符", "ノートを選択/移動、またはグリッドに直接ノートを描画", "노트를 선택/이동하거나 그리드에 직접 노트 그리기", "Noten auswählen/verschieben oder direkt ins Raster zeichnen", "Sélectionner/déplacer des notes ou dessiner des notes directement sur la grille", "Seleccionar/mover notas o dibujar notas directamente en la cuadrícula", "Selecionar/mover notas ou desenhar notas diretamente na grade", "Выбирать/перемещать ноты или рисовать их прямо на сетке"}},
    {"roll.snap_hint",
     {"Note grid division (hold Alt while dragging to bypass)", "音符网格划分（拖动时按住 Alt 可忽略）", "音符網格劃分（拖曳時按住 Alt 可略過）", "ノートのグリッド分割（ドラッグ中に Alt を押すと無視）", "노트 그리드 분할 (드래그 중 Alt를 누르면 무시)", "Notenraster-Teilung (beim Ziehen Alt halten, um sie zu umgehen)", "Division de la grille de notes (maintenez Alt en faisant glisser pour l’ignorer)", "División de la cuadrícula de notas (mantén Alt al arrastrar para omitirla)", "Divisão da grade de notas (segure Alt ao arrastar para ignorar)", "Шаг сетки нот (удерживайте Alt при перетаскивании, чтобы обойти)"}},
    {"roll.zoom_out",
     {"Zoom out time (Ctrl+Scroll)", "缩小时间轴（Ctrl+滚轮）", "縮小時間軸（Ctrl+滾輪）", "時間を縮小（Ctrl+スクロール）", "시간 축소 (Ctrl+스크롤)", "Zeit verkleinern (Strg+Scrollen)", "Dézoomer le temps (Ctrl+défilement)", "Alejar el tiempo (Ctrl+desplazamiento)", "Diminuir zoom do tempo (Ctrl+rolagem)", "Уменьшить масштаб времени (Ctrl+прокрутка)"}},
    {"roll.zoom_in",
     {"Zoom in time (Ctrl+Scroll)", "放大时间轴（Ctrl+滚轮）", "放大時間軸（Ctrl+滾輪）", "時間を拡大（Ctrl+スクロール）", "시간 확대 (Ctrl+스크롤)", "Zeit vergrößern (Strg+Scrollen)", "Zoomer le temps (Ctrl+défilement)", "Acercar el tiempo (Ctrl+desplazamiento)", "Aumentar zoom do tempo (Ctrl+rolagem)", "Увеличить масштаб времени (Ctrl+прокрутка)"}},
    {"roll.reset_zoom",
     {"Reset horizontal & vertical zoom", "重置水平和垂直缩放", "重設水平和垂直縮放", "水平・垂直のズームをリセット", "가로 및 세로 확대/축소 재설정", "Horizontalen & vertikalen Zoom zurücksetzen", "Réinitialiser le zoom horizontal & vertical", "Restablecer zoom horizontal y vertical", "Redefinir zoom horizontal e vertical", "Сбросить масштаб по горизонтали и вертикали"}},
    {"roll.frame",
     {"Zoom to selected notes (F)", "缩放至所选音符（F）", "縮放至所選音符（F）", "選択したノートにズーム（F）", "선택한 노트로 확대/축소 (F)", "Auf ausgewählte Noten zoomen (F)", "Zoomer sur les notes sélectionnées (F)", "Ampliar a las notas seleccionadas (F)", "Ajustar zoom às notas selecionadas (F)", "Масштаб по выбранным нотам (F)"}},
    {"roll.shorter",
     {"Shorter pitch rows (Alt+Scroll)", "降低音高行高（Alt+滚轮）", "降低音高列高（Alt+滾輪）", "ピッチ行を低く（Alt+スクロール）", "음높이 행 낮추기 (Alt+스크롤)", "Niedrigere Tonhöhenzeilen (Alt+Scrollen)", "Lignes de hauteur plus basses (Alt+défilement)", "Filas de tono más bajas (Alt+desplazamiento)", "Linhas de altura mais baixas (Alt+rolagem)", "Ниже строки высоты тона (Alt+прокрутка)"}},
    {"roll.taller",
     {"Taller pitch rows (Alt+Scroll)", "增加音高行高（Alt+滚轮）", "增加音高列高（Alt+滾輪）", "ピッチ行を高く（Alt+スクロール）", "음높이 행 높이기 (Alt+스크롤)", "Höhere Tonhöhenzeilen (Alt+Scrollen)", "Lignes de hauteur plus hautes (Alt+défilement)", "Filas de tono más altas (Alt+desplazamiento)", "Linhas de altura mais altas (Alt+rolagem)", "Выше строки высоты тона (Alt+прокрутка)"}},
    {"roll.view_hint",
     {"Ctrl+Scroll zoom · Drag to pan · Dbl-click seek", "Ctrl+滚轮缩放 · 拖动平移 · 双击定位", "Ctrl+滾輪縮放 · 拖曳平移 · 按兩下定位", "Ctrl+スクロールでズーム · ドラッグでパン · ダブルクリックで移動", "Ctrl+스크롤 확대/축소 · 드래그로 이동 · 더블클릭 탐색", "Strg+Scrollen zoomt · Ziehen verschiebt · Doppelklick springt", "Ctrl+défilement zoome · Glisser déplace · Double-clic positionne", "Ctrl+desplazamiento amplía · Arrastrar desplaza · Doble clic busca", "Ctrl+rolagem amplia · Arrastar move · Clique duplo posiciona", "Ctrl+прокрутка — масштаб · Перетаскивание — сдвиг · Двойной щелчок — переход"}},
    {"roll.draw_hint",
     {"Drag to paint · Right-click delete · Alt free", "拖动绘制 · 右键删除 · Alt 自由放置", "拖曳繪製 · 右鍵刪除 · Alt 自由放置", "ドラッグで描画 · 右クリックで削除 · Alt で自由配置", "드래그로 그리기 · 오른쪽 클릭 삭제 · Alt 자유 배치", "Ziehen malt · Rechtsklick löscht · Alt frei", "Glisser peint · Clic droit supprime · Alt libre", "Arrastrar pinta · Clic derecho borra · Alt libre", "Arrastar pinta · Clique direito apaga · Alt livre", "Перетаскивание — рисовать · Правый щелчок — удалить · Alt — свободно"}},
    {"roll.select_hint",
     {"Drag to select · Shift adds · Middle drag pans", "拖动选择 · Shift 添加 · 中键拖动平移", "拖曳選取 · Shift 加選 · 中鍵拖曳平移", "ドラッグで選択 · Shift で追加 · 中ボタンドラッグでパン", "드래그로 선택 · Shift로 추가 · 가운데 버튼 드래그로 이동", "Ziehen wählt aus · Umschalt fügt hinzu · Mittlere Taste verschiebt", "Glisser sélectionne · Maj ajoute · Glisser-milieu déplace", "Arrastrar selecciona · Mayús añade · Arrastre central desplaza", "Arrastar seleciona · Shift adiciona · Arrastar com o meio move", "Перетаскивание — выбор · Shift — добавить · Средняя кнопка — сдвиг"}},
    {"roll.edit_hint",
     {"Ctrl+Scroll zoom · Dbl-click add · Alt free", "Ctrl+滚轮缩放 · 双击添加 · Alt 自由放置", "Ctrl+滾輪縮放 · 按兩下新增 · Alt 自由放置", "Ctrl+スクロールでズーム · ダブルクリックで追加 · Alt で自由配置", "Ctrl+스크롤 확대/축소 · 더블클릭 추가 · Alt 자유 배치", "Strg+Scrollen zoomt · Doppelklick fügt hinzu · Alt frei", "Ctrl+défilement zoome · Double-clic ajoute · Alt libre", "Ctrl+desplazamiento amplía · Doble clic añade · Alt libre", "Ctrl+rolagem amplia · Clique duplo adiciona · Alt livre", "Ctrl+прокрутка — масштаб · Двойной щелчок — добавить · Alt — свободно"}},
    {"roll.pan",
     {"Pan visible window", "平移可见窗口", "平移可見視窗", "表示範囲をパン", "보이는 영역 이동", "Sichtbaren Bereich verschieben", "Déplacer la zone visible", "Desplazar la ventana visible", "Mover a janela visível", "Сдвинуть видимую область"}},
    {"roll.show_beats",
     {"Show quarter-note beats", "显示四分音符拍", "顯示四分音符拍", "4分音符の拍を表示", "4분음표 박자 표시", "Viertelnoten-Schläge anzeigen", "Afficher les temps à la noire", "Mostrar pulsos de negra", "Mostrar batidas de semínima", "Показывать доли четвертями"}},
    {"roll.show_time",
     {"Show elapsed time", "显示已用时间", "顯示已用時間", "経過時間を表示", "경과 시간 표시", "Verstrichene Zeit anzeigen", "Afficher le temps écoulé", "Mostrar tiempo transcurrido", "Mostrar tempo decorrido", "Показывать прошедшее время"}},
    {"roll.cue",
     {"Click or drag to set the playhead", "点击或拖动以设置播放头", "點擊或拖曳以設定播放頭", "クリックまたはドラッグで再生位置を設定", "클릭하거나 드래그하여 재생 위치 설정", "Klicken oder ziehen, um die Wiedergabeposition zu setzen", "Cliquez ou faites glisser pour placer la tête de lecture", "Haz clic o arrastra para colocar el cabezal de reproducción", "Clique ou arraste para posicionar o cursor de reprodução", "Щёлкните или перетащите, чтобы установить курсор воспроизведения"}},
    {"roll.show_velocity",
     {"Show note velocities", "显示音符力度", "顯示音符力度", "ノートのベロシティを表示", "노트 벨로시티 표시", "Anschlagstärken anzeigen", "Afficher la vélocité des notes", "Mostrar velocidades de las notas", "Mostrar velocidades das notas", "Показать силу нажатия нот"}},
    {"roll.hide_velocity",
     {"Hide note velocities", "隐藏音符力度", "隱藏音符力度", "ノートのベロシティを隠す", "노트 벨로시티 숨기기", "Anschlagstärken ausblenden", "Masquer la vélocité des notes", "Ocultar velocidades de las notas", "Ocultar velocidades das notas", "Скрыть силу нажатия нот"}},
    {"roll.off",
     {"Off", "关", "關", "オフ", "끔", "Aus", "Désactivé", "Desactivado", "Desligado", "Выкл."}},
    {"roll.qtrip",
     {"1/4 triplet", "1/4 三连音", "1/4 三連音", "1/4 三連符", "1/4 셋잇단음표", "1/4-Triole", "Triolet de 1/4", "Tresillo de 1/4", "Quiáltera de 1/4", "Триоль 1/4"}},
    {"roll.etrip",
     {"1/8 triplet", "1/8 三连音", "1/8 三連音", "1/8 三連符", "1/8 셋잇단음표", "1/8-Triole", "Triolet de 1/8", "Tresillo de 1/8", "Quiáltera de 1/8", "Триоль 1/8"}},
    {"roll.strip",
     {"1/16 triplet", "1/16 三连音", "1/16 三連音", "1/16 三連符", "1/16 셋잇단음표", "1/16-Triole", "Triolet de 1/16", "Tresillo de 1/16", "Quiáltera de 1/16", "Триоль 1/16"}},
};
// Taken from the initializer list, so a new row lengthens all ten tables and the counts in
// kTranslated with no other edit. It has to come after kRows, whose size is known only once the
// list is complete.
constexpr std::size_t kKeys = std::size(kRows);

// Picks column L out of kRows. L is a template argument and the results are constexpr, so the work
// is done while compiling, and a column past the last, such as make_table<10>(), fails to build
// instead of reading out of range. The entries hold views of the string literals in kRows, not
// copies, and those literals live as long as the program. For L = 5 the entry for action.save gets
// the text "Speichern".
template <std::size_t L>
constexpr std::array<TextEntry, kKeys> make_table() {
  // Each text has to start out unset, because the loop writes one only where the row has it.
  std::array<TextEntry, kKeys> t{};
  // Row i becomes entry i whatever the column, so the ten tables list the same keys in the same
  // order.
  for (std::size_t i = 0; i < kKeys; ++i) {
    // Set even when the text is missing, so find can tell an unknown key (null) from a known one
    // that lacks a translation (an entry without a text).
    t[i].key = kRows[i].key;
    // An empty string must not be stored, because text() tests whether a text is set, not whether
    // it has characters. Stored as it is, it would count as a translation and give a blank label;
    // left unset, it sends the lookup on to English. With an empty Japanese text for action.cut,
    // the entry in k3 stays unset and Japanese shows "Cut".
    if (!kRows[i].texts[L].empty()) t[i].text = kRows[i].texts[L];
  }
  return t;
}

// Kept out of kTranslated because text() comes to it last for other languages and directly when
// English is active. A text left empty in column 0 has no further table behind it: with English
// active, the label would show the key.
constexpr auto kEnglish = make_table<0>();
// The number in this name and the ones below is the column the table was built from, which
// kTranslated must pair with the matching language. Each column gets an array of its own because
// make_table needs the column while compiling, whereas text() learns the language only while
// running; its choice then comes down to picking one finished table.
constexpr auto k1 = make_table<1>();
constexpr auto k2 = make_table<2>();
constexpr auto k3 = make_table<3>();
constexpr auto k4 = make_table<4>();
constexpr auto k5 = make_table<5>();
constexpr auto k6 = make_table<6>();
constexpr auto k7 = make_table<7>();
constexpr auto k8 = make_table<8>();
// Column 9 is the highest that ten texts per row allow. It is also the one that falls back to
// English when a row is a text short, since the gap always opens at the end of the list.
constexpr auto k9 = make_table<9>();

// Columns and languages are paired by hand here, and the compiler cannot notice a mismatch. With
// the tags of k1 and k2 swapped, for instance, a Simplified Chinese interface would show 儲存 for
// action.save instead of 保存. A language with no entry here still works but gets English
// throughout. The count given with each table must not exceed the table's size, because text()
// cuts the view to that length; kKeys is both.
const TranslatedTable kTranslated[] = {
    {k1, kKeys, KitLanguage::SimplifiedChinese}, {k2, kKeys, KitLanguage::TraditionalChinese},
    {k3, kKeys, KitLanguage::Japanese},          {k4, kKeys, KitLanguage::Korean},
    {k5, kKeys, KitLanguage::German},            {k6, kKeys, KitLanguage::French},
    {k7, kKeys, KitLanguage::Spanish},           {k8, kKeys, KitLanguage::PortugueseBrazil},
    {k9, kKeys, KitLanguage::Russian},
};

// Searches from the front and returns the entry even when its text is unset, so callers have two
// things to check: null means the key is unknown, and an entry without a text means it has no
// wording in this table. The tables follow the order of kRows, which is not sorted by key, so a
// binary search would miss entries. The pointer leads into the table passed in and must not
// outlive it; the tables here last for the whole run.
const TextEntry* find(std::span<const TextEntry> table, std::string_view key) {
  // The loop variable is a reference because its address is returned: with a copy, the pointer
  // would lead to a local that is gone after the return.
  for (const TextEntry& e : table)
    if (e.key == key) return &e;
  // An empty key ends here too, as no row has one, and so does a search of an empty table.
  return nullptr;
}

}  // namespace

// The answer need not be the language a TextCatalog shows: text() goes by its own active_ and does
// not call this. Code that changes the language has to keep the two in step if both are in use.
KitLanguage active_kit_language(const Context& ctx) {
  const KitLanguage* stored = ctx.memory().get_temp<KitLanguage>(Id::make(kActiveLanguageKey));
  // Null means that no language is stored under the key. The caller then gets kNoKitLanguage and
  // has to handle that value itself. The language is returned by value, so no pointer into the
  // context's memory leaves this function.
  return stored ? *stored : kNoKitLanguage;
}

// The view covers the constant table itself and stays valid for the whole run. Entry i has the
// same key as entry i of each translated table, so a check for untranslated texts can walk them
// side by side.
std::span<const TextEntry> TextCatalog::english() { return kEnglish; }
// English is not among these tables, so code that needs all ten languages has to take english() as
// well. The order follows the columns of a row, but text() goes by the language tag, and other
// users should too: a position says nothing about the language once an entry is moved.
std::span<const TranslatedTable> TextCatalog::translated() { return kTranslated; }

// The result can have two different lifetimes. A wording points at a literal and lasts for the
// whole run, while a returned key points at the caller's own characters and dies with them. With
// German active, "action.save" gives the lasting "Speichern", but an unknown "action.foo" gives
// back the very view that was passed in. A caller that builds the key in a temporary string must
// therefore copy the result before the string goes.
std::string_view TextCatalog::text(std::string_view key) const {
  // English has no entry in kTranslated, so the loop could find nothing for it; the test skips
  // that walk.
  if (active_ != KitLanguage::English) {
    // If no table carries the active language, the loop runs out without returning and the English
    // lookup below answers. An unexpected value in active_ thus costs the translation but not the
    // label.
    for (const TranslatedTable& t : kTranslated) {
      if (t.language != active_) continue;
      // Both tests are needed before the text is read: e is null for an unknown key, and e->text
      // is unset where the row has no wording in this language.
      if (const TextEntry* e = find(t.entries.first(t.entry_count), key); e && e->text) return *e->text;
      // Reached when the table for the active language gave no text. Leaving the loop, not the
      // function, is what leads on to English; the remaining tables belong to other languages and
      // could not help.
      break;
    }
  }
  // The tables share their keys, so a key unknown to a translated table is unknown here too, and
  // the fallback helps only where a row lacks a text in the active language. A row whose English
  // text is empty as well gives the key. That is the caller's view and not e->key, although both
  // read the same, so the shorter lifetime applies here too.
  if (const TextEntry* e = find(kEnglish, key)) return e->text ? *e->text : key;
  // No row has this key. A misspelt one raises no error and appears on screen as it was typed:
  // "action.sve" shows as "action.sve".
  return key;
}

}  // namespace corvina::kit
