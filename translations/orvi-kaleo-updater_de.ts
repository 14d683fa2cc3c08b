<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="de_DE">
<context>
    <name>orvi::ui::App</name>
    <message>
        <source>Skipped (already %1)</source>
        <translation>Übersprungen (schon %1)</translation>
    </message>
    <message>
        <source>Done (firmware %1)</source>
        <translation>Fertig (Firmware %1)</translation>
    </message>
    <message>
        <source>Done</source>
        <translation>Fertig</translation>
    </message>
    <message>
        <source>Stopped</source>
        <translation>Abgebrochen</translation>
    </message>
    <message>
        <source>Error: </source>
        <translation>Fehler: </translation>
    </message>
    <message>
        <source>Device</source>
        <translation>Gerät</translation>
    </message>
    <message>
        <source>Scan</source>
        <translation>Suchen</translation>
    </message>
    <message>
        <source>Sensor</source>
        <translation>Sensor</translation>
    </message>
    <message>
        <source>Port:</source>
        <translation>Port:</translation>
    </message>
    <message>
        <source>Part Number:</source>
        <translation>Teilenummer:</translation>
    </message>
    <message>
        <source>Firmware Image:</source>
        <translation>Firmware-Datei:</translation>
    </message>
    <message>
        <source>Browse…</source>
        <translation>Durchsuchen…</translation>
    </message>
    <message>
        <source>Destination:</source>
        <translation>Ziel:</translation>
    </message>
    <message>
        <source>Progress:</source>
        <translation>Fortschritt:</translation>
    </message>
    <message>
        <source>Update</source>
        <translation>Aktualisieren</translation>
    </message>
    <message>
        <source>Clear</source>
        <translation>Leeren</translation>
    </message>
    <message>
        <source>Quit</source>
        <translation>Beenden</translation>
    </message>
    <message>
        <source>Logs</source>
        <translation>Protokoll</translation>
    </message>
    <message>
        <source>Firmware Image</source>
        <translation>Firmware-Datei</translation>
    </message>
    <message>
        <source>Port</source>
        <translation>Port</translation>
    </message>
    <message>
        <source>Part Number</source>
        <translation>Teilenummer</translation>
    </message>
    <message>
        <source>Devices</source>
        <translation>Geräte</translation>
    </message>
    <message>
        <source>Progress</source>
        <translation>Fortschritt</translation>
    </message>
    <message>
        <source>Station Settings…</source>
        <translation>Stationseinstellungen…</translation>
    </message>
    <message>
        <source>Update History…</source>
        <translation>Update-Verlauf…</translation>
    </message>
    <message>
        <source>Select the firmware image file…</source>
        <translation>Firmware-Datei auswählen…</translation>
    </message>
    <message>
        <source>Encrypted FW (*.enc);;All files (*)</source>
        <translation>Verschlüsselte Firmware (*.enc);;Alle Dateien (*)</translation>
    </message>
    <message>
        <source>Save Log…</source>
        <translation>Protokoll speichern…</translation>
    </message>
    <message>
        <source>Open Log Folder</source>
        <translation>Protokollordner öffnen</translation>
    </message>
    <message>
        <source>Save Log</source>
        <translation>Protokoll speichern</translation>
    </message>
    <message>
        <source>Log files (*.log);;All files (*)</source>
        <translation>Protokolldateien (*.log);;Alle Dateien (*)</translation>
    </message>
    <message>
        <source>Could not save the log to %1: %2</source>
        <translation>Das Protokoll konnte nicht in %1 gespeichert werden: %2</translation>
    </message>
    <message>
        <source>An update is running. Stop it and quit?</source>
        <translation>Ein Update läuft. Abbrechen und beenden?</translation>
    </message>
    <message>
        <source>Stop and Quit</source>
        <translation>Abbrechen und beenden</translation>
    </message>
    <message>
        <source>Keep Updating</source>
        <translation>Weiter aktualisieren</translation>
    </message>
    <message>
        <source>Device MAC address</source>
        <translation>MAC-Adresse des Geräts</translation>
    </message>
    <message>
        <source>Enter device MAC address (e.g., AA:BB:CC:DD:EE:FF):</source>
        <translation>MAC-Adresse des Geräts eingeben (z. B. AA:BB:CC:DD:EE:FF):</translation>
    </message>
    <message>
        <source>Firmware update failed. See logs.</source>
        <translation>Firmware-Update fehlgeschlagen. Siehe Protokoll.</translation>
    </message>
    <message>
        <source>Missing file</source>
        <translation>Datei fehlt</translation>
    </message>
    <message>
        <source>waiting</source>
        <translation>wartet</translation>
    </message>
    <message>
        <source>Firmware update sequence finished. Device may reboot.</source>
        <translation>Firmware-Update abgeschlossen. Das Gerät startet eventuell neu.</translation>
    </message>
    <message>
        <source>Firmware update sequence finished on %1 devices. They may reboot.</source>
        <translation>Firmware-Update auf %1 Geräten abgeschlossen. Sie starten eventuell neu.</translation>
    </message>
    <message>
        <source>Firmware update failed on %1 of %2 devices. See logs.</source>
        <translation>Firmware-Update auf %1 von %2 Geräten fehlgeschlagen. Siehe Protokoll.</translation>
    </message>
    <message>
        <source>Shared Record</source>
        <translation>Gemeinsame Aufzeichnung</translation>
    </message>
    <message>
        <source>.

The rows stay on this computer.</source>
        <translation>.

Die Einträge bleiben auf diesem Computer.</translation>
    </message>
    <message>
        <source>No Update Record</source>
        <translation>Keine Update-Aufzeichnung</translation>
    </message>
    <message>
        <source>.

Updates go on, but none of them is recorded.</source>
        <translation>.

Updates laufen weiter, werden aber nicht aufgezeichnet.</translation>
    </message>
    <message>
        <source>Missing MAC</source>
        <translation>MAC-Adresse fehlt</translation>
    </message>
    <message>
        <source>Select a device or enter a MAC address.</source>
        <translation>Wählen Sie ein Gerät aus oder geben Sie eine MAC-Adresse ein.</translation>
    </message>
    <message>
        <source>Select a valid firmware image file.</source>
        <translation>Wählen Sie eine gültige Firmware-Datei aus.</translation>
    </message>
    <message>
        <source>Image too large</source>
        <translation>Datei zu groß</translation>
    </message>
    <message>
        <source>Empty file</source>
        <translation>Leere Datei</translation>
    </message>
    <message>
        <source>Invalid Port</source>
        <translation>Ungültiger Port</translation>
    </message>
    <message>
        <source>Enter the sensor port as a whole number (0 to 255).</source>
        <translation>Geben Sie den Sensor-Port als ganze Zahl ein (0 bis 255).</translation>
    </message>
    <message>
        <source>Invalid Part Number</source>
        <translation>Ungültige Teilenummer</translation>
    </message>
    <message>
        <source> (simulated)</source>
        <translation> (simuliert)</translation>
    </message>
    <message>
        <source>Error</source>
        <translation>Fehler</translation>
    </message>
    <message>
        <source>Enter a 5‑byte part number (hex like 1F0A33B702 or spaced hex/decimal).</source>
        <translation>Geben Sie eine 5‑Byte-Teilenummer ein (hexadezimal wie 1F0A33B702 oder mit Leerzeichen getrennt hexadezimal/dezimal).</translation>
    </message>
    <message>
        <source>%p% · %1 · %2 left</source>
        <translation>%p% · %1 · noch %2</translation>
    </message>
</context>
<context>
    <name>orvi::ui::HistoryDialog</name>
    <message>
        <source>Ended</source>
        <translation>Beendet</translation>
    </message>
    <message>
        <source>Address</source>
        <translation>Adresse</translation>
    </message>
    <message>
        <source>Name</source>
        <translation>Name</translation>
    </message>
    <message>
        <source>Result</source>
        <translation>Ergebnis</translation>
    </message>
    <message>
        <source>Before</source>
        <translation>Vorher</translation>
    </message>
    <message>
        <source>After</source>
        <translation>Nachher</translation>
    </message>
    <message>
        <source>Image</source>
        <translation>Datei</translation>
    </message>
    <message>
        <source>Destination</source>
        <translation>Ziel</translation>
    </message>
    <message>
        <source>Port</source>
        <translation>Port</translation>
    </message>
    <message>
        <source>Attempts</source>
        <translation>Versuche</translation>
    </message>
    <message>
        <source>Seconds</source>
        <translation>Sekunden</translation>
    </message>
    <message>
        <source>Adapter</source>
        <translation>Adapter</translation>
    </message>
    <message>
        <source>Station</source>
        <translation>Station</translation>
    </message>
    <message>
        <source>Operator</source>
        <translation>Bediener</translation>
    </message>
    <message>
        <source>Reason</source>
        <translation>Grund</translation>
    </message>
    <message>
        <source>Update History</source>
        <translation>Update-Verlauf</translation>
    </message>
    <message>
        <source>address, name, result, version, image…</source>
        <translation>Adresse, Name, Ergebnis, Version, Datei…</translation>
    </message>
    <message>
        <source>&amp;Filter:</source>
        <translation>&amp;Filter:</translation>
    </message>
    <message>
        <source>&amp;Export CSV…</source>
        <translation>CSV &amp;exportieren…</translation>
    </message>
    <message>
        <source>Filter</source>
        <translation>Filter</translation>
    </message>
    <message>
        <source>Shows only the updates whose row holds this text</source>
        <translation>Zeigt nur die Updates, deren Zeile diesen Text enthält</translation>
    </message>
    <message>
        <source>Updates</source>
        <translation>Updates</translation>
    </message>
    <message>
        <source>One row per device&apos;s update, newest first</source>
        <translation>Eine Zeile je Geräte-Update, neueste zuerst</translation>
    </message>
    <message>
        <source>Export CSV</source>
        <translation>CSV exportieren</translation>
    </message>
    <message>
        <source>CSV files (*.csv);;All files (*)</source>
        <translation>CSV-Dateien (*.csv);;Alle Dateien (*)</translation>
    </message>
    <message>
        <source>Cannot write %1: %2</source>
        <translation>%1 kann nicht geschrieben werden: %2</translation>
    </message>
</context>
<context>
    <name>orvi::ui::SimplePrompt</name>
    <message>
        <source>OK</source>
        <translation>OK</translation>
    </message>
    <message>
        <source>Cancel</source>
        <translation>Abbrechen</translation>
    </message>
</context>
<context>
    <name>orvi::ui::StationSettingsDialog</name>
    <message>
        <source>Station Settings</source>
        <translation>Stationseinstellungen</translation>
    </message>
    <message>
        <source>&amp;Updates at once per adapter:</source>
        <translation>&amp;Updates gleichzeitig je Adapter:</translation>
    </message>
    <message>
        <source>&amp;Adapters:</source>
        <translation>&amp;Adapter:</translation>
    </message>
    <message>
        <source>Check that each device comes &amp;back</source>
        <translation>Prüfen, ob jedes Gerät &amp;zurückkommt</translation>
    </message>
    <message>
        <source> s</source>
        <translation> s</translation>
    </message>
    <message>
        <source>&amp;Within:</source>
        <translation>&amp;Innerhalb von:</translation>
    </message>
    <message>
        <source>any</source>
        <translation>beliebig</translation>
    </message>
    <message>
        <source>&amp;Expected firmware version:</source>
        <translation>&amp;Erwartete Firmware-Version:</translation>
    </message>
    <message>
        <source>&amp;Skip devices that already run the expected version</source>
        <translation>Geräte mit bereits erwarteter Version über&amp;springen</translation>
    </message>
    <message>
        <source>&amp;Retries after a lost link:</source>
        <translation>&amp;Wiederholungen nach Verbindungsverlust:</translation>
    </message>
    <message>
        <source>Ask for a &amp;fast link while updating</source>
        <translation>Beim Update eine schnelle &amp;Verbindung anfordern</translation>
    </message>
    <message>
        <source>none</source>
        <translation>keiner</translation>
    </message>
    <message>
        <source>O&amp;perator:</source>
        <translation>&amp;Bediener:</translation>
    </message>
    <message>
        <source>none (postgresql://user@host:port/dbname)</source>
        <translation>keine (postgresql://user@host:port/dbname)</translation>
    </message>
    <message>
        <source>S&amp;hared record:</source>
        <translation>&amp;Gemeinsame Aufzeichnung:</translation>
    </message>
    <message>
        <source>Updates at once per adapter</source>
        <translation>Updates gleichzeitig je Adapter</translation>
    </message>
    <message>
        <source>Adapters</source>
        <translation>Adapter</translation>
    </message>
    <message>
        <source>The checked adapters run the updates</source>
        <translation>Die angehakten Adapter führen die Updates aus</translation>
    </message>
    <message>
        <source>Check that each device comes back</source>
        <translation>Prüfen, ob jedes Gerät zurückkommt</translation>
    </message>
    <message>
        <source>Within</source>
        <translation>Innerhalb von</translation>
    </message>
    <message>
        <source>seconds</source>
        <translation>Sekunden</translation>
    </message>
    <message>
        <source>Expected firmware version</source>
        <translation>Erwartete Firmware-Version</translation>
    </message>
    <message>
        <source>Empty: any version</source>
        <translation>Leer: beliebige Version</translation>
    </message>
    <message>
        <source>Skip devices that already run the expected version</source>
        <translation>Geräte mit bereits erwarteter Version überspringen</translation>
    </message>
    <message>
        <source>Ask for a fast link while updating</source>
        <translation>Beim Update eine schnelle Verbindung anfordern</translation>
    </message>
    <message>
        <source>A short connection interval asked of the system where its helper can: off for a device that needs slower links</source>
        <translation>Ein kurzes Verbindungsintervall, beim System angefordert, wo dessen Hilfsprogramm es kann: aus für ein Gerät, das langsamere Verbindungen braucht</translation>
    </message>
    <message>
        <source>Retries after a lost link</source>
        <translation>Wiederholungen nach Verbindungsverlust</translation>
    </message>
    <message>
        <source>Operator</source>
        <translation>Bediener</translation>
    </message>
    <message>
        <source>Kept in the update record with each device&apos;s row</source>
        <translation>Wird in der Update-Aufzeichnung bei der Zeile jedes Geräts gespeichert</translation>
    </message>
    <message>
        <source>Shared record</source>
        <translation>Gemeinsame Aufzeichnung</translation>
    </message>
    <message>
        <source>The PostgreSQL server that many stations share, as postgresql://user@host:port/dbname; empty: none</source>
        <translation>Der PostgreSQL-Server, den sich mehrere Stationen teilen, als postgresql://user@host:port/dbname; leer: keiner</translation>
    </message>
    <message>
        <source>The shared record&apos;s URL carries a password</source>
        <translation>Die URL der gemeinsamen Aufzeichnung enthält ein Passwort</translation>
    </message>
</context>
</TS>
