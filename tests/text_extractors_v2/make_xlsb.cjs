// Writes the xlsb workbook of the spreadsheet tests to argv[2] with the
// pinned spreadsheet package: a data sheet, an empty sheet and a long sheet.
const XLSX = require("xlsx");

const wb = XLSX.utils.book_new();
XLSX.utils.book_append_sheet(
  wb,
  XLSX.utils.aoa_to_sheet([
    ["Nombre", "Valor", "Entero", "Activo", "Fecha"],
    ["a|b", 2, -7, true, { t: "n", v: 45366, z: "yyyy-mm-dd" }],
    ["línea\ndos", 2.345, 123456, false, { t: "n", v: 45366.75, z: "m/d/yy h:mm" }],
  ]),
  "Datos",
);
XLSX.utils.book_append_sheet(wb, XLSX.utils.aoa_to_sheet([]), "Vacía");
const long = [["n"]];
for (let i = 0; i < 599; i++) long.push([7]);
XLSX.utils.book_append_sheet(wb, XLSX.utils.aoa_to_sheet(long), "Mucho");
XLSX.writeFile(wb, process.argv[2], { bookType: "xlsb", bookSST: true });
